// The summary of a reviewed basket (how many documents will be signed) with its two buttons, and
// the basket signing loop, which signs every accepted document through the signing service. The
// loop also runs without the form's window, when a basket is signed without review.
#pragma once

#include <QString>
#include <QWidget>

namespace clientkit {

class CMultipleSignFrame;

class CIRiepilogo : public QWidget {
public:
    // A null parent and no show: the loop alone, for a basket signed without review.
    explicit CIRiepilogo(CMultipleSignFrame* frame, QWidget* parent = nullptr);

    // The counts line.
    void OnInitialUpdate();
    // Signs the accepted documents; the outcome is the frame's state (50 done, 30 stopped) and
    // the basket's results.
    void SignBasket();
    QString CountsText() const;

    // The output a file document's operation writes: "a.pdf" gives "a.pdf.p7m" (0, 3),
    // "a.pdf.enc" (1), "a.pdf.tsr" (2), or the input itself (4 to 7).
    static QString OutputName(const QString& input, int operation);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CMultipleSignFrame* frame_;
    QWidget* form_ = nullptr;
};

}  // namespace clientkit
