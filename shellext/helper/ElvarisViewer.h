// The two members of the Elvaris viewer that the helper calls. Results: the viewer's code, or a
// negative bus failure (service/BusFailure.h) when the viewer cannot be reached.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

namespace shellext {

struct PreviewAnswer {
    int timeStamp = -1;
    int reSignOrAdd = 0;
    int detached = 0;
    QList<int> counterSigners;
};

class ElvarisViewer {
public:
    explicit ElvarisViewer(const QDBusConnection& bus) : bus_(bus) {}

    // In answer.timeStamp the caller's time-stamp answer goes in; the other fields come back.
    int PreviewDocument(const QString& docPath, int typeDoc, int op, const QStringList& origDoc, int typeOrig,
                        const QString& xml, PreviewAnswer& answer);
    int ViewOperationResult(const QString& xml);

    // The array of counter-signer indexes the viewer fills: 100 entries, none chosen.
    static constexpr int COUNTER_SIGNER_SLOTS = 100;

private:
    QDBusConnection bus_;
};

}  // namespace shellext
