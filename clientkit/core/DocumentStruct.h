// The document a view shows, previews or signs, with the temporary files that belong to it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace clientkit {

struct DocumentStruct {
    QString path;                  // the document (for a preview, its working copy)
    QString shownName;             // the person's name for what is shown; empty: the file's own
    bool deleteOnClear = false;    // Clear removes path too
    QStringList tempFiles;         // removed by Clear, in order
    QStringList signerNames;
    QString outputPath;
    QList<int32_t> counterSignIndexes;  // "Indice" of every signer marked for a counter-signature
    QString report;                // the XML verification report
    uint8_t timeStamp = 0;
    int16_t reserved = 0;
    int16_t signMode = 0;          // -1 or 0 nothing chosen, 1 re-sign, 2 parallel signature
    int32_t operation = 0;
    int32_t listIndex = 0;
    int32_t encoding = 0;
    int32_t kind = 0;
    int32_t detached = 0;
    QByteArray digest;             // SHA-1 of the file's bytes when it was opened; empty: none

    // Removes the record's files and empties it (integers to -1). Files and links are unlinked
    // without following them; a folder is removed only inside the clients' temporary folder,
    // because in some modes the list names the user's own restored output.
    void Clear();
    // Appends other's lists to this record's and copies everything else: meant for a new or
    // cleared record.
    void CopyFrom(const DocumentStruct& other);
    void AppendTempFiles(const QStringList& files);
};

// Removes one file, link or (inside the clients' temporary folder only) folder tree without
// following links or entering another mount (RemovePath). True when nothing is left at path.
bool RemoveOwnedPath(const QString& path);

}  // namespace clientkit
