/*
 * Keeps at most one waiting splash in a static QPointer, which turns null by itself once the
 * dialog is destroyed. The public calls queue Create, Close or a visibility change to qApp's
 * thread, where they run in call order. Create builds a frameless tool dialog with a guard filter
 * and an animated picture, both found again later by object name. Close lets the guard allow the
 * close, clears the pointer and deletes the dialog on a later turn of the event loop.
 */
#include "clientkit/widgets/WaitingSplash.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>

#include "clientkit/widgets/PictureEx.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"

namespace clientkit {
namespace {

constexpr int IDC_PICTURE = 10151;
constexpr int IDR_ANIMATION = 10153;

QPointer<QDialog>& Splash()
{
    static QPointer<QDialog> splash;
    return splash;
}

}  // namespace

CPictureEx* WaitingSplashPicture()
{
    // The picture is found by the object name Create gave it, not kept in a variable of its own.
    QWidget* picture = Splash() ? Splash()->findChild<QWidget*>(QStringLiteral("WaitingPicture")) : nullptr;
    return static_cast<CPictureEx*>(picture);
}

namespace {

// The user cannot close the splash: Enter, Escape and the close request are swallowed.
class SplashGuard : public QObject {
public:
    using QObject::QObject;
    bool closing = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Swallowing Enter and Escape keeps the dialog's default handling from closing it;
            // every other key passes.
            return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
        }
        // Close requests are refused until Close sets closing, so its own dialog->close() does
        // take effect.
        if (event->type() == QEvent::Close && !closing) {
            event->ignore();
            return true;
        }
        return false;
    }
};

void Create()
{
    // Starting while a splash runs does nothing.
    if (Splash()) return;
    QDialog* dialog = platform::BuildDialog(10152, nullptr);
    if (!dialog) return;
    // Not kept on top: the signing service's own dialogs (login, PIN, key choice) come up while
    // the splash is shown and must never lie beneath it.
    dialog->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    dialog->setObjectName(QStringLiteral("WaitingSplash"));
    auto* guard = new SplashGuard(dialog);
    guard->setObjectName(QStringLiteral("WaitingGuard"));
    dialog->installEventFilter(guard);
    auto* picture = new CPictureEx(dialog);
    picture->setObjectName(QStringLiteral("WaitingPicture"));
    if (QWidget* place = platform::FindControl(dialog, IDC_PICTURE)) {
        picture->move(place->pos());
        place->hide();
    }
    // A splash without its picture still tells the user to wait.
    if (picture->LoadResourceData(IDR_ANIMATION, "GIF")) picture->StartAnimation();
    // Set last, so a dialog that failed to build leaves no splash.
    Splash() = dialog;
}

void Close()
{
    QDialog* dialog = Splash();
    if (!dialog) return;
    if (CPictureEx* picture = WaitingSplashPicture()) picture->Release();
    if (auto* guard = dialog->findChild<QObject*>(QStringLiteral("WaitingGuard"))) static_cast<SplashGuard*>(guard)->closing = true;
    // Cleared before the deferred deletion, so WaitingSplashWindow and any later queued call see
    // no splash at once.
    Splash() = nullptr;
    dialog->close();
    dialog->deleteLater();
}

void Queue(void (*fn)(bool), bool value)
{
    // Without a GUI or an application the request is dropped.
    if (!platform::GuiAvailable() || !qApp) return;
    // Queued even when called on the GUI thread, so the effect comes on a later turn of the event
    // loop and in call order.
    QMetaObject::invokeMethod(qApp, [fn, value] { fn(value); }, Qt::QueuedConnection);
}

}  // namespace

void StartWaitingSplash(bool start)
{
    // A lambda that captures nothing converts to the plain function pointer that Queue takes.
    Queue([](bool s) { s ? Create() : Close(); }, start);
}

void ShowWaitingSplash(bool show)
{
    Queue([](bool s) {
        if (QDialog* dialog = Splash()) dialog->setVisible(s);
    }, show);
}

QDialog* WaitingSplashWindow()
{
    return Splash();
}

}  // namespace clientkit
