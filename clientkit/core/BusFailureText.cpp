/*
 * Turns a bus failure code into Italian text for a person to read. BusFailureText gives a clause
 * with the server's name put in, and BusFailureSentence builds on it to make a sentence that
 * stands alone. Both give empty text for a code that is not one of the listed failures, so a
 * caller can test the result instead of the code.
 */
#include "clientkit/core/BusFailureText.h"

#include "service/BusFailure.h"

namespace clientkit {

QString BusFailureText(int failure, const QString& server)
{
    switch (failure) {
    case wrapperbus::BUS_DISCONNECTED: {
        const QString lost = QStringLiteral("la connessione al bus di sessione è stata perduta");
        // Without a server name the clause ends after the lost connection; with one, the server is
        // named as lost along with the bus.
        return server.isEmpty() ? lost : QStringLiteral("%1, e con essa %2").arg(lost, server);
    }
    case wrapperbus::BUS_NO_REPLY: return QStringLiteral("%1 non ha risposto (è terminato o ha lasciato il bus)").arg(server);
    case wrapperbus::BUS_SERVICE_UNKNOWN:
        return QStringLiteral("%1 non è disponibile sul bus di sessione (non è installato o non è registrato)").arg(server);
    case wrapperbus::BUS_ACTIVATION_FAILED: return QStringLiteral("%1 non è potuto partire").arg(server);
    case wrapperbus::BUS_CLOSING: return QStringLiteral("%1 si sta chiudendo e non accetta altre richieste").arg(server);
    case wrapperbus::BUS_UNKNOWN_METHOD:
        return QStringLiteral("%1 non conosce questa richiesta (è di un'altra versione)").arg(server);
    case wrapperbus::BUS_OTHER: return QStringLiteral("%1 non ha potuto ricevere la richiesta dal bus di sessione").arg(server);
    case wrapperbus::BUS_TOO_LARGE:
        return QStringLiteral("il documento è troppo grande per essere elaborato in memoria e non è stato inviato");
    // Any other code gives an empty string, which BusFailureSentence passes back unchanged.
    default: return {};
    }
}

QString BusFailureSentence(int failure, const QString& server)
{
    QString text = BusFailureText(failure, server);
    if (text.isEmpty()) return text;
    // Only the first character is raised: with server "il servizio di firma" and BUS_NO_REPLY the
    // sentence starts "Il servizio di firma non ha risposto". The empty check above keeps text[0]
    // from being taken on an empty string.
    text[0] = text[0].toUpper();
    return text + u'.';
}

}  // namespace clientkit
