// KDL's question about an output that exists already: the kit's dialog, overwrite-all never
// offered, and another name always ending in the existing output's extension (b.txt chosen for
// a.pdf gives b.txt.pdf).
#pragma once

#include "clientkit/widgets/ConfermaSostituzioneFile.h"

namespace kdl {

class CKdlConfermaSostituzioneFile : public clientkit::CConfermaSostituzioneFile {
public:
    CKdlConfermaSostituzioneFile(const QString& existingPath, const QString& caption, QWidget* parent)
        : CConfermaSostituzioneFile(existingPath, false, parent), caption_(caption)
    {
    }
    static QString AppendingExtensionOf(const QString& chosen, const QString& existing);

protected:
    QString CandidateFor(const QString& chosen) const override { return AppendingExtensionOf(chosen, ExistingPath()); }
    QString QuestionCaption() const override { return caption_; }

private:
    QString caption_;
};

}  // namespace kdl
