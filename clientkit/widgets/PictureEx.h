// A picture control: a still picture in any format the Qt image readers know, or an animated GIF
// played frame by frame with the delays and disposal methods the GIF prescribes. Each frame is
// cut out of the GIF as a GIF of its own and decoded by the image readers; the frames are drawn
// onto one surface by a timer of the control's own.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace clientkit {

class CPictureEx : public QWidget {
public:
    struct Frame {
        QImage image;
        QRect area;        // offset and size in the logical screen
        int delay = -1;    // hundredths of a second; -1 without a graphic control extension
        int disposal = 0;
    };

    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    bool Load(const QByteArray& data);
    bool LoadFile(const QString& path);
    // A typed resource of the resource library ("GIF", 10153).
    bool LoadResourceData(int id, const char* type);
    // Plays an animated GIF; draws any other picture once (true only then).
    bool StartAnimation();
    void StopAnimation();
    void Release();

    void SetBackground(QColor colour);
    QColor GetBackground() const { return background_; }
    QSize GetPictureSize() const { return size_; }
    bool HoldsGif() const { return isGif_; }
    bool IsAnimating() const { return timer_.isActive(); }
    // Frames of an animated GIF; 0 for anything else.
    int GetAnimationFrames() const { return frames_.size() > 1 ? int(frames_.size()) : 0; }
    const std::vector<Frame>& Frames() const { return frames_; }
    int CurrentFrame() const { return current_; }
    // How long a frame stays: its delay in milliseconds, 100 for a delay under 5 hundredths.
    static int FrameDelayMs(int delay);
    // Draws the current frame and disposes of it: what one timer step does, for a caller that
    // steps the animation itself. Returns the delay until the next step.
    int Step();
    const QImage& Surface() const { return surface_; }
    void SetCopyRect(const QRect& rect) { copyRect_ = rect; }
    QRect GetCopyRect() const { return copyRect_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool PrepareSurface();
    void Dispose(const Frame& frame);

    QRect copyRect_;
    QSize size_;
    QColor background_ = Qt::white;
    bool isGif_ = false;
    bool initialised_ = false;
    QImage surface_;
    QImage saved_;          // the area under a frame of disposal 3
    QImage still_;
    std::vector<Frame> frames_;
    size_t current_ = 0;
    bool drawn_ = false;    // the current frame is on the surface, its delay running
    QTimer timer_;
};

}  // namespace clientkit
