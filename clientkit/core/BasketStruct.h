// A basket of documents to sign together, and one document of it.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "clientkit/core/PrivateCopies.h"

namespace clientkit {

struct ElementStruct {
    QString extension;
    QString inputPath;    // when the basket carries paths
    QString outputPath;
    QByteArray content;   // when the basket carries contents
    QByteArray signedData;  // the signed envelope
    QString label;
    QString index;
    int32_t status = -1;  // -1 not decided, 1 accepted for signing, 0 skipped
    int32_t encoding = -1;
    int32_t type = -1;
    int32_t detached = -1;
    // A path document as the person reviewed it, and the digest it had then: what gets signed.
    OwnedPrivateFile reviewedCopy;
    QByteArray reviewedDigest;

    qsizetype ContentLength() const { return content.size(); }
    qsizetype SignedLength() const { return signedData.size(); }
    void Clear() { *this = ElementStruct(); }
};

struct BasketStruct {
    int32_t nDoc = 0;
    int32_t pendingResults = 0;
    int32_t format = -1;
    int32_t opType = -1;
    int32_t docType = -1;      // 1 contents, 2 paths
    int32_t signType = -1;     // 0 new signatures, 1 parallel signatures
    int32_t previewType = -1;  // 1 the user previews and confirms, 0 silent
    std::vector<std::unique_ptr<ElementStruct>> elements;

    void Reset();
    void SelectAll();
    // Every element has that type; true for an empty basket.
    bool AllOfType(int32_t type, bool& all) const;
    // The next element of status 1 after position (from the first when position is -1); position
    // becomes its index. False when there is none.
    bool GetNextSelected(int& position, ElementStruct*& element) const;
    // Elements accepted (status 1), skipped (0) and all others.
    void CountByStatus(int& accepted, int& skipped, int& other) const;
};

}  // namespace clientkit
