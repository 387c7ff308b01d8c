// The viewer object of Vedrix on the bus: previews, result trees, signing after a preview, and
// the batch of XML documents reviewed and signed in one pass (one batch per process).
#pragma once

#include <QList>

#include "viewers/common/ViewerObject.h"

namespace viewers {

class CViewerClient;

class VedrixObject : public ViewerObject {
    Q_OBJECT
public:
    using ViewerObject::ViewerObject;

    int PreviewDocument(const QString& docPath, int typeDoc, int op, const QString& origDoc, int typeOrig,
                        const QString& xmlContent, int& result);
    QByteArray ReadXmlBufferMassiveSign(QString& xmlIndex, int& result);
    int OpenXmlBufferMassiveSign(int nDoc, int opType, int format);
    int WriteXmlBufferMassiveSign(const QByteArray& xmlContent, const QString& xmlLabel, const QString& xmlIndex);
    int CloseXmlBufferMassiveSign();
    QByteArray pbVisualSignBuffer(int& result);
    QByteArray pbVisualSignXMLBuffer(int& result);
    QByteArray lastXmlSigned(int& result);
    QString lastXmlIndex(int& result);

protected:
    void CloseWindowsOf(const QString& caller) override;

private:
    int SignBatchDocument(CViewerClient& client, BatchDocument& document);

    int expected_ = -1;  // -1: no batch open
    int frameState_ = FRAME_IDLE;
    int resultsLeft_ = 0;
    QList<BatchDocument> batch_;
    BatchRun* run_ = nullptr;
    QString reviewer_;  // whose read shows the review
    bool closePending_ = false;
};

}  // namespace viewers
