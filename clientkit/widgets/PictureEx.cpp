/*
 * Loads a picture from a file, a resource or raw bytes and draws it onto an off-screen surface
 * that paintEvent copies to the widget. A non-GIF picture, or a GIF with one graphic, is decoded
 * whole into still_ and drawn once by StartAnimation. For a GIF with several graphics, Load walks
 * the blocks, rebuilds each graphic as a GIF of its own and decodes it into a Frame with its area,
 * delay and disposal. The single-shot timer then calls Step, which alternately draws a frame and
 * disposes of it, and restarts the timer with the delay Step returns. Load must succeed before
 * StartAnimation does anything, and Release, called by Load and by the destructor, resets all
 * state.
 */
#include "clientkit/widgets/PictureEx.h"

#include <QFile>
#include <QPainter>

#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

// The data sub-blocks from pos: their whole length up to and including the zero size byte; -1
// when they run past the end.
qsizetype SubBlocks(const QByteArray& data, qsizetype pos)
{
    // Each sub-block is a size byte followed by that many bytes, and a zero size ends the chain.
    // For example, the bytes 3, a, b, c, 0 give 4 + 1 = 5. The bounds check runs before every size
    // byte is read.
    qsizetype length = 0;
    for (;;) {
        if (pos + length >= data.size()) return -1;
        const int size = quint8(data[pos + length]);
        length += 1 + size;
        if (size == 0) return length;
    }
}

enum class Block { APPLICATION, COMMENT, CONTROL, PLAIN_TEXT, IMAGE, TRAILER, UNKNOWN };

Block KindAt(const QByteArray& data, qsizetype pos)
{
    if (pos >= data.size()) return Block::UNKNOWN;
    const quint8 first = quint8(data[pos]);
    if (first == 0x2C) return Block::IMAGE;
    if (first == 0x3B) return Block::TRAILER;
    if (first != 0x21 || pos + 1 >= data.size()) return Block::UNKNOWN;
    switch (quint8(data[pos + 1])) {
        case 0xFF: return Block::APPLICATION;
        case 0xFE: return Block::COMMENT;
        case 0xF9: return Block::CONTROL;
        case 0x01: return Block::PLAIN_TEXT;
        default: return Block::UNKNOWN;
    }
}

// The block's length; -1 when it is not a known block or runs past the end.
qsizetype BlockLength(const QByteArray& data, qsizetype pos)
{
    qsizetype length = -1;
    // Fixed header bytes come before the data sub-blocks: 14 for an application extension, 2 for a
    // comment and 15 for plain text. A control extension is taken as a fixed 8 bytes.
    switch (KindAt(data, pos)) {
        case Block::APPLICATION: {
            const qsizetype sub = SubBlocks(data, pos + 14);
            length = sub < 0 ? -1 : 14 + sub;
            break;
        }
        case Block::COMMENT: {
            const qsizetype sub = SubBlocks(data, pos + 2);
            length = sub < 0 ? -1 : 2 + sub;
            break;
        }
        case Block::CONTROL: length = 8; break;
        case Block::PLAIN_TEXT: {
            const qsizetype sub = SubBlocks(data, pos + 15);
            length = sub < 0 ? -1 : 15 + sub;
            break;
        }
        case Block::IMAGE: {
            // The image descriptor is 10 bytes long. Bit 7 of its packed byte marks a local colour
            // table of 3 × 2^(n+1) bytes, where n is the low three bits; packed 0x87 gives 3 × 256
            // = 768. One byte follows the table before the sub-blocks start.
            if (pos + 10 > data.size()) return -1;
            const quint8 packed = quint8(data[pos + 9]);
            qsizetype table = (packed & 0x80) ? 3 * (qsizetype(1) << ((packed & 7) + 1)) : 0;
            const qsizetype sub = SubBlocks(data, pos + 10 + table + 1);
            length = sub < 0 ? -1 : 10 + table + 1 + sub;
            break;
        }
        case Block::TRAILER: length = 1; break;
        case Block::UNKNOWN: return -1;
    }
    return length > 0 && pos + length <= data.size() ? length : -1;
}

int Word(const QByteArray& data, qsizetype pos)
{
    return quint8(data[pos]) | (quint8(data[pos + 1]) << 8);
}

}  // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent)
{
    timer_.setSingleShot(true);
    // The timer is single-shot and is restarted from its own timeout, so each Step sets the wait
    // before the next one. A Step that returns 0 makes the next one fire at once.
    connect(&timer_, &QTimer::timeout, this, [this] { timer_.start(Step()); });
}

CPictureEx::~CPictureEx()
{
    Release();
}

int CPictureEx::FrameDelayMs(int delay)
{
    // Delays are in hundredths of a second, so 7 gives 70 ms. Values 0 to 4, and the -1 of a frame
    // with no control extension, give 100 ms.
    return delay > 4 ? delay * 10 : 100;
}

bool CPictureEx::LoadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return Load(file.readAll());
}

bool CPictureEx::LoadResourceData(int id, const char* type)
{
    const QByteArray data = platform::ResourceData(type, id);
    return !data.isEmpty() && Load(data);
}

bool CPictureEx::Load(const QByteArray& data)
{
    Release();
    if (!data.startsWith("GIF")) {
        if (!still_.loadFromData(data)) return false;
        size_ = still_.size();
        return PrepareSurface();
    }
    isGif_ = true;
    if (data.size() < 13) return false;
    size_ = QSize(Word(data, 6), Word(data, 8));
    const quint8 packed = quint8(data[10]);
    const qsizetype table = (packed & 0x80) ? 3 * (qsizetype(1) << ((packed & 7) + 1)) : 0;
    if (table && 13 + table <= data.size()) {
        const qsizetype entry = 13 + 3 * quint8(data[11]);
        if (entry + 3 <= 13 + table)
            background_ = QColor(quint8(data[entry]), quint8(data[entry + 1]), quint8(data[entry + 2]));
    }
    const QByteArray head = data.left(13 + table);

    // Graphic blocks: an image or plain text block with the blocks before it since the last one.
    struct Graphic { qsizetype start, end, control, image; };
    std::vector<Graphic> graphics;
    // start is where the next graphic's blocks begin. control is the latest control extension
    // since the previous graphic, so each frame takes the delay and disposal given just before it.
    qsizetype pos = 13 + table, start = pos, control = -1;
    while (pos < data.size()) {
        const Block kind = KindAt(data, pos);
        const qsizetype length = BlockLength(data, pos);
        if (kind == Block::TRAILER || length < 0) break;
        if (kind == Block::CONTROL) control = pos;
        pos += length;
        if (kind == Block::IMAGE || kind == Block::PLAIN_TEXT) {
            graphics.push_back({start, pos, control, kind == Block::IMAGE ? pos - length : -1});
            start = pos;
            control = -1;
        }
    }
    if (graphics.empty()) return false;
    if (graphics.size() == 1) {
        if (!still_.loadFromData(data)) return false;
        return PrepareSurface();
    }
    for (const Graphic& g : graphics) {
        Frame frame;
        // Each frame is decoded as a GIF made of head, its own blocks and a ';' trailer byte. A
        // frame the reader rejects is skipped, so frames_ can end up shorter than graphics.
        if (!frame.image.loadFromData(head + data.mid(g.start, g.end - g.start) + QByteArray(1, ';'), "GIF")) continue;
        if (g.control >= 0) {
            frame.delay = Word(data, g.control + 4);
            frame.disposal = (quint8(data[g.control + 3]) >> 2) & 7;
        }
        if (g.image >= 0)
            frame.area = QRect(Word(data, g.image + 1), Word(data, g.image + 3), Word(data, g.image + 5), Word(data, g.image + 7));
        else
            frame.area = QRect(QPoint(0, 0), frame.image.size());
        // The reader gives the whole logical screen; the frame is its own area of it.
        if (frame.image.size() != frame.area.size()) frame.image = frame.image.copy(frame.area);
        frames_.push_back(frame);
    }
    if (frames_.empty()) return false;
    return PrepareSurface();
}

bool CPictureEx::PrepareSurface()
{
    if (size_.isEmpty()) return false;
    surface_ = QImage(size_, QImage::Format_ARGB32_Premultiplied);
    if (surface_.isNull()) return false;
    resize(size_);
    background_ = palette().color(QPalette::Button);
    surface_.fill(palette().color(QPalette::Window));
    initialised_ = true;
    return true;
}

bool CPictureEx::StartAnimation()
{
    if (!initialised_) return false;
    if (GetAnimationFrames() > 0) {
        current_ = 0;
        drawn_ = false;
        Dispose(frames_[0]);
        timer_.start(Step());
        return false;
    }
    // One frame can remain here when only one graphic out of several decoded; its image then
    // becomes the still picture.
    if (frames_.size() == 1) still_ = frames_[0].image;
    QPainter painter(&surface_);
    painter.drawImage(QRect(QPoint(0, 0), size_), still_);
    painter.end();
    update();
    return !still_.isNull();
}

int CPictureEx::Step()
{
    if (frames_.empty()) return 100;
    Frame& frame = frames_[current_];
    if (!drawn_) {
        if (frame.disposal == 3) saved_ = surface_.copy(frame.area);
        QPainter painter(&surface_);
        painter.drawImage(frame.area, frame.image);
        painter.end();
        update();
        drawn_ = true;
        return FrameDelayMs(frame.delay);
    }
    // This is the second call for the same frame, after its delay has run out. The frame is
    // disposed of, the index advances, and 0 is returned so the next frame is drawn at once. After
    // the last frame, the surface is refilled with background_ before the loop starts again.
    Dispose(frame);
    drawn_ = false;
    if (++current_ >= frames_.size()) {
        current_ = 0;
        surface_.fill(background_);
    }
    return 0;
}

void CPictureEx::Dispose(const Frame& frame)
{
    // Disposal 2 clears the frame's area to background_. Disposal 3 puts back the area saved
    // before drawing, using Source mode so that its pixels replace the frame's rather than blend
    // with them. Any other value leaves the frame on the surface.
    if (frame.disposal == 2) {
        QPainter painter(&surface_);
        painter.fillRect(frame.area, background_);
    } else if (frame.disposal == 3 && !saved_.isNull()) {
        QPainter painter(&surface_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.area.topLeft(), saved_);
        saved_ = QImage();
    }
}

void CPictureEx::StopAnimation()
{
    timer_.stop();
    drawn_ = false;
}

void CPictureEx::Release()
{
    StopAnimation();
    frames_.clear();
    still_ = QImage();
    surface_ = QImage();
    saved_ = QImage();
    copyRect_ = QRect();
    size_ = QSize();
    background_ = Qt::white;
    isGif_ = false;
    initialised_ = false;
    current_ = 0;
}

void CPictureEx::SetBackground(QColor colour)
{
    if (!initialised_) return;
    background_ = colour;
    surface_.fill(colour);
}

void CPictureEx::paintEvent(QPaintEvent*)
{
    if (surface_.isNull()) return;
    QPainter painter(this);
    if (copyRect_.width() > 0) painter.drawImage(QPoint(0, 0), surface_, copyRect_);
    else painter.drawImage(QPoint(0, 0), surface_);
}

}  // namespace clientkit
