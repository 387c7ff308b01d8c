/*
 * Calls the Elvaris viewer's two members over D-Bus: each builds a method call, waits for the
 * reply with no practical time-out and reads the reply's arguments. PreviewDocument sends the
 * document's details, the caller's time stamp and an array of unchosen counter-signer slots, then
 * unpacks five reply values into the PreviewAnswer. ViewOperationResult sends the XML and returns
 * the first reply value. A failure reported by the wait is returned unchanged.
 */
#include "shellext/helper/ElvarisViewer.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QVariant>

#include <climits>

#include "service/BusFailure.h"
#include "service/ReplyWait.h"

namespace shellext {

namespace {

constexpr const char* SERVICE = "com.vantorel.Lumadex.Elvaris";
constexpr const char* PATH = "/com/vantorel/Lumadex/IVisualizzatore";
constexpr const char* INTERFACE = "com.vantorel.Lumadex.Elvaris.IIVisualizzatore";

// The viewer shows windows and waits for the person: no time-out. The out arguments, or the bus
// failure.
int Call(QDBusConnection& bus, const char* member, const QVariantList& args, QVariantList& out)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(SERVICE), QLatin1String(PATH),
                                                          QLatin1String(INTERFACE), QLatin1String(member));
    message.setArguments(args);
    // INT_MAX milliseconds is about 24.8 days, so the wait does not end while the person is still
    // answering.
    QDBusPendingCall call = bus.asyncCall(message, INT_MAX);
    if (const int failure = wrapperbus::WaitForReply(call)) return failure;
    out = call.reply().arguments();
    return 0;
}

}  // namespace

int ElvarisViewer::PreviewDocument(const QString& docPath, int typeDoc, int op, const QStringList& origDoc,
                                   int typeOrig, const QString& xml, PreviewAnswer& answer)
{
    // Registering the type lets QList<int> be sent as a D-Bus int array and be read back by
    // qdbus_cast.
    qDBusRegisterMetaType<QList<int>>();
    // For example, 100 entries that are all -1.
    const QList<int> unchosen(COUNTER_SIGNER_SLOTS, -1);
    QVariantList out;
    if (const int failure = Call(bus_, "PreviewDocument",
                                 {docPath, typeDoc, op, origDoc, typeOrig, xml, answer.timeStamp,
                                  QVariant::fromValue(unchosen)},
                                 out))
        return failure;
    // A reply of any other shape is reported as BUS_OTHER rather than read out of range.
    if (out.size() != 5) return wrapperbus::BUS_OTHER;
    const int timeStamp = out[0].toInt();
    // The viewer's time stamp is taken only when the caller passed -1. An answer the caller
    // already gave, such as 2, stays 2.
    if (answer.timeStamp == -1) answer.timeStamp = timeStamp;
    answer.reSignOrAdd = out[1].toInt();
    answer.detached = out[2].toInt();
    answer.counterSigners = qdbus_cast<QList<int>>(out[3]);
    return out[4].toInt();
}

int ElvarisViewer::ViewOperationResult(const QString& xml)
{
    QVariantList out;
    if (const int failure = Call(bus_, "ViewOperationResult", {xml}, out)) return failure;
    // With no reply argument, value(0) is an invalid QVariant, so the result is 0.
    return out.value(0).toInt();
}

}  // namespace shellext
