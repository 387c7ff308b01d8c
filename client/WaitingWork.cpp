/*
 * Moves work off the GUI thread while a local event loop keeps that thread running its events
 * under the waiting splash, then puts the splash back as it was found.
 */
#include "client/WaitingWork.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QThread>

#include <thread>

#include "clientkit/widgets/WaitingSplash.h"

namespace kdl {

void RunWithWaitingSplash(const std::function<void()>& work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        work();
        return;
    }
    // Queued requests land first, so the window and visibility read next are the latest asked for.
    LandWaitingSplashRequests();
    const QDialog* before = clientkit::WaitingSplashWindow();
    const bool wasShown = before && before->isVisible();
    if (!before) clientkit::StartWaitingSplash(true);
    clientkit::ShowWaitingSplash(true);

    QEventLoop loop;
    std::thread worker([&work, &loop] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // User input is held back; the quit the worker queues after work returns ends the loop, so
    // join waits little.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();

    // Only a splash started here is stopped, and only one found hidden is hidden again.
    if (!before) clientkit::StartWaitingSplash(false);
    else if (!wasShown) clientkit::ShowWaitingSplash(false);
}

void LandWaitingSplashRequests()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
}

}  // namespace kdl
