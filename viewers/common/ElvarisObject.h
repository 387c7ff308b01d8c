// The viewer object of Elvaris on the bus: the preview with the choices of a signature over a
// signed document (time stamp, new or parallel signature, counter-signers), result trees and
// signing after a preview.
#pragma once

#include <QList>
#include <QStringList>

#include "viewers/common/ViewerObject.h"

namespace viewers {

// Entries of the counter-signer answer: the indexes, then -1.
inline constexpr int COUNTER_SIGNER_ANSWER_SIZE = 50;

class ElvarisObject : public ViewerObject {
    Q_OBJECT
public:
    using ViewerObject::ViewerObject;

    int PreviewDocument(const QString& docPath, int typeDoc, int op, const QStringList& origDoc, int typeOrig,
                        const QString& xmlContent, int doTimestampIn, const QList<int>& controSignersListIn,
                        int& reSignOrAdd, int& signDetached, QList<int>& controSignersList, int& result);
};

}  // namespace viewers
