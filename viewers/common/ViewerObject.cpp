/*
 * The base bus object of the viewers. Each bus method passes its work to Later, which answers with
 * a delayed reply from the GUI thread and keeps some values for each caller between calls. calls_
 * holds every pending call and running_ the ones whose work is under way, so CallerStillHere can
 * tell whether the current caller is still on the bus. ClientRegistry reports departures, which
 * mark calls as gone and close their windows. Stop refuses every call not yet started.
 */
#include "viewers/common/ViewerObject.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QTimer>

#include "platform/GuiThread.h"
#include "service/BusFailure.h"

namespace viewers {

ViewerObject::ViewerObject(ViewerCore& core, wrapperservice::ClientRegistry& clients, QObject* parent)
    : QObject(parent), core_(core), clients_(clients)
{
    // A change in the client count drops the kept values of callers no longer listed.
    connect(&clients_, &wrapperservice::ClientRegistry::CountChanged, this, [this] { ForgetGoneCallers(); });
    connect(&clients_, &wrapperservice::ClientRegistry::CallerGone, this, &ViewerObject::CallerGone);
}

void ViewerObject::Attach()
{
    clients_.Attach(message().service());
}

void ViewerObject::Release()
{
    clients_.Release(message().service());
}

int ViewerObject::ViewOperationResult(const QString& xmlContent)
{
    Later([=, this](CallerValues&, int& result) {
        result = core_.ViewOperationResult(xmlContent);
        return QVariantList{};
    });
    return 0;
}

int ViewerObject::VisualSignFile(const QString& in, int opType, int multisign, const QString& out)
{
    Later([=, this](CallerValues&, int& result) {
        // File signing always uses format 1; only the XML variant below also checks the
        // stylesheet.
        result = core_.SignFileWorker(in, opType, false, multisign, 1, out, [this] { return CallerStillHere(); });
        return QVariantList{};
    });
    return 0;
}

int ViewerObject::VisualSignXMLFile(const QString& in, int opType, int multisign, const QString& out)
{
    Later([=, this](CallerValues&, int& result) {
        result = core_.SignFileWorker(in, opType, true, multisign, 1, out, [this] { return CallerStillHere(); });
        return QVariantList{};
    });
    return 0;
}

// Only Vedrix keeps the signed buffers for its callers to read again.
QByteArray ViewerObject::VisualSignBuffer(const QByteArray& in, const QString& fileExt, int opType, int multisign,
                                          int format, int&)
{
    Later([=, this](CallerValues& values, int& result) {
        QByteArray out;
        result = core_.SignContent(in, fileExt, false, opType, multisign, format, out,
                                   [this] { return CallerStillHere(); });
        if (core_.Which() == Viewer::Vedrix) values.visualSignBuffer = out;
        return QVariantList{out};
    });
    return {};
}

QByteArray ViewerObject::VisualSignXMLBuffer(const QByteArray& in, int opType, int multisign, int format, int&)
{
    Later([=, this](CallerValues& values, int& result) {
        QByteArray out;
        result = core_.SignContent(in, QStringLiteral(".xml"), true, opType, multisign, format, out,
                                   [this] { return CallerStillHere(); });
        if (core_.Which() == Viewer::Vedrix) values.visualSignXmlBuffer = out;
        return QVariantList{out};
    });
    return {};
}

int ViewerObject::lastError(int&)
{
    Later([](CallerValues& values, int& result) {
        result = 0;
        return QVariantList{values.lastError};
    }, false);
    return 0;
}

void ViewerObject::Later(Work work, bool storeResult)
{
    // With a delayed reply, the value the bus method returns is not sent; the reply goes out from
    // the timer below.
    setDelayedReply(true);
    const QDBusMessage call = message();
    QDBusConnection bus = connection();
    if (stopping_) {
        RefuseEnding(bus, call);
        return;
    }
    const auto it = calls_.insert(calls_.end(), Call{++lastKey_, call.service(), call, bus});
    // Known before the watch begins, so that a caller already gone is told.
    clients_.Touch(call.service());
    // A zero timer runs the work after the bus call has returned, on this object's thread.
    QTimer::singleShot(0, this, [this, call, bus, it, work = std::move(work), storeResult]() mutable {
        // Stop has already refused this call, so it is only dropped here.
        if (it->answered) {
            calls_.erase(it);
            if (calls_.empty()) emit BecameIdle();
            return;
        }
        // If the object is destroyed while the work runs, nothing more of it is touched.
        const QPointer<ViewerObject> self(this);
        const CallerValues before = values_.value(call.service());
        CallerValues values = before;
        int result = 0;
        QVariantList outputs;
        it->started = true;
        // running_ acts as a stack, so CallerStillHere asks about the call whose work is
        // innermost.
        running_.push_back(it);
        platform::ServeCallerOnGuiThread(it->key, call.service().toStdString(),
                                         [&] { outputs = work(values, result); });
        if (!self) return;
        running_.pop_back();
        calls_.erase(it);
        if (storeResult) values.lastError = result;
        // A caller that left while its call ran keeps nothing here.
        if (clients_.Names().contains(call.service())) {
            CallerValues& kept = values_[call.service()];
            if (storeResult) kept.lastError = values.lastError;
            if (values.visualSignBuffer != before.visualSignBuffer) kept.visualSignBuffer = values.visualSignBuffer;
            if (values.visualSignXmlBuffer != before.visualSignXmlBuffer)
                kept.visualSignXmlBuffer = values.visualSignXmlBuffer;
            if (values.lastXmlSigned != before.lastXmlSigned) kept.lastXmlSigned = values.lastXmlSigned;
            if (values.lastXmlIndex != before.lastXmlIndex) kept.lastXmlIndex = values.lastXmlIndex;
        }
        // A window closed by the stop, or a wait cut short by it, is nobody's answer: the call
        // was not done.
        if (stopping_ && result != 0) {
            RefuseEnding(bus, call);
        } else {
            // The result code always comes last; a batch Read, for example, answers {signed
            // content, index, code}.
            outputs << result;
            bus.send(call.createReply(outputs));
        }
        if (calls_.empty()) emit BecameIdle();
    });
}

void ViewerObject::Stop()
{
    if (stopping_) return;
    stopping_ = true;
    for (Call& call : calls_) {
        // A call that has started is left to finish; if it then ends with a nonzero result, it is
        // refused too.
        if (call.started || call.answered) continue;
        RefuseEnding(call.bus, call.message);
        call.answered = true;
    }
}

void ViewerObject::RefuseEnding(QDBusConnection bus, const QDBusMessage& call) const
{
    if (!call.isReplyRequired()) return;
    const QString text = QStringLiteral("%1 sta terminando: chiamata non eseguita")
                             .arg(QString::fromLatin1(ProgramName(core_.Which())));
    bus.send(call.createErrorReply(QString::fromLatin1(wrapperbus::CLOSING_ERROR_NAME), text));
}

bool ViewerObject::CallerStillHere()
{
    // A viewer that is ending does nothing more for anyone.
    if (stopping_) return false;
    // Outside any running work the caller counts as present.
    if (running_.empty()) return true;
    const Call& call = *running_.back();
    return !call.gone && clients_.StillOnBus(call.caller);
}

void ViewerObject::CallerGone(const QString& caller)
{
    bool had = false;
    for (Call& call : calls_) {
        if (call.caller != caller || call.gone) continue;
        call.gone = true;
        had = true;
        platform::CallerLeft(call.key, caller.toStdString());
    }
    // Windows are closed only for a caller that had calls pending.
    if (had) CloseWindowsOf(caller);
}

void ViewerObject::ForgetGoneCallers()
{
    const QStringList names = clients_.Names();
    for (auto it = values_.begin(); it != values_.end();) {
        if (names.contains(it.key())) ++it;
        else it = values_.erase(it);
    }
}

}  // namespace viewers
