// What both bus objects share: each call is answered by a delayed reply after it has run on
// the GUI thread (so bus calls that arrive while a window is shown are served meanwhile), with
// its outputs in order and then its result code; values are kept per caller. The windows a call
// shows are its caller's: when the caller leaves the bus they close as cancelled, and nothing
// is signed for it any more. A viewer that is stopped answers every call it has not done with
// its own error ("<viewer> sta terminando: chiamata non eseguita"), never with a code that a
// person's answer would give.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <list>
#include <vector>

#include "service/ClientRegistry.h"
#include "viewers/common/ViewerCore.h"

namespace viewers {

struct CallerValues {
    int lastError = 0;
    QByteArray visualSignBuffer;
    QByteArray visualSignXmlBuffer;
    QByteArray lastXmlSigned;
    QString lastXmlIndex;
};

class ViewerObject : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    ViewerObject(ViewerCore& core, wrapperservice::ClientRegistry& clients, QObject* parent = nullptr);

    void Attach();
    void Release();
    // The members both viewers have alike.
    int ViewOperationResult(const QString& xmlContent);
    int VisualSignFile(const QString& pathFileIn, int opType, int multisign, const QString& pathFileOut);
    QByteArray VisualSignBuffer(const QByteArray& pbBufferIn, const QString& fileExt, int opType, int multisign,
                                int format, int& result);
    int VisualSignXMLFile(const QString& pathXmlFileIn, int opType, int multisign, const QString& pathSigned);
    QByteArray VisualSignXMLBuffer(const QByteArray& pbBufferIn, int opType, int multisign, int format, int& result);
    int lastError(int& result);

    // No call is running or waiting to run.
    bool Idle() const { return calls_.empty(); }
    // The viewer is ending on a stop signal: the calls that wait are answered with its error at
    // once, those that come from now on too, and a call under way answers it when its work ends,
    // unless the work was done (result 0); nothing more is signed. The windows on show close as
    // the program's event loops end.
    void Stop();

signals:
    // The last running call was answered.
    void BecameIdle();

protected:
    using Work = std::function<QVariantList(CallerValues& values, int& result)>;
    // Answers the current call later with work's outputs and result; storeResult: the result
    // also becomes the caller's lastError. work gets a copy of the caller's values; only the
    // fields it changed are written back, so a nested call's values (made while a window of this
    // call was shown) are kept.
    void Later(Work work, bool storeResult = true);
    // Asked by the work of a call before it signs: whether the caller of the call that runs now
    // (the innermost) is still on the bus, asked of the bus itself; false once the viewer stops.
    bool CallerStillHere();
    // A caller left the bus while calls of its ran or waited: what an object shows for it
    // besides its dialogs (which close by themselves) ends as cancelled.
    virtual void CloseWindowsOf(const QString&) {}

    ViewerCore& core_;

private:
    struct Call {
        unsigned long long key;  // names its run on the GUI thread
        QString caller;
        QDBusMessage message;
        QDBusConnection bus;
        bool gone = false;
        bool started = false;
        bool answered = false;  // refused at a stop before it started
    };

    void ForgetGoneCallers();
    void CallerGone(const QString& caller);
    // The viewer's answer to a call it does not do because it is ending.
    void RefuseEnding(QDBusConnection bus, const QDBusMessage& call) const;

    wrapperservice::ClientRegistry& clients_;
    QHash<QString, CallerValues> values_;
    std::list<Call> calls_;                      // waiting or running, in arrival order
    std::vector<std::list<Call>::iterator> running_;  // running now, the innermost last
    unsigned long long lastKey_ = 0;
    bool stopping_ = false;
};

}  // namespace viewers
