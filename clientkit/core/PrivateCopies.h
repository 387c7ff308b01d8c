// Files of the clients' private temporary folder that hold what a person reviews and what then
// gets signed: written through their own descriptor (mode 0600, a name nobody can guess), so that
// nothing outside the user's own programs can change them between the review and the signature.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>

namespace clientkit {

// The largest document a program copies for a review: the private folder must not fill the disk
// for one caller.
inline constexpr qint64 MAX_REVIEWED_FILE_BYTES = qint64(8) << 30;

// A new file "kdltmpXXXXXX<suffix>" in the working-copy folder holding content; false when it
// cannot be made or written (nothing is left behind then).
bool WritePrivateFile(const QByteArray& content, const QString& suffix, QString& path);

// A private copy of the regular file at source, streamed (never held whole), with suffix; its
// SHA-256 in digest when given. False, with nothing left behind, when source cannot be opened, is
// no regular file, holds more than maxBytes or cannot be copied.
bool CopyToPrivateFile(const QString& source, const QString& suffix, qint64 maxBytes, QString& path,
                       QByteArray* digest = nullptr);

// The SHA-256 of the regular file at path, read up to maxBytes; empty when it cannot be read whole.
QByteArray RegularFileDigest(const QString& path, qint64 maxBytes);

// Whether a reviewed document may be signed from its private copy: the copy and the person's own
// file both still hold the bytes of digest (a file gone, or no regular file any more, does not).
bool StillAsReviewed(const QString& copy, const QString& original, const QByteArray& digest);
// What a signing program tells when it signed none of these documents because they changed after
// their review.
QString ChangedSinceReviewMessage(const QStringList& paths);

// What became of a reviewed document's own file since the review that took digest.
enum class ReviewedFile { AS_REVIEWED, CHANGED, REMOVED, UNREADABLE };
ReviewedFile ReviewedFileNow(const QString& original, const QByteArray& digest);
// The same as words that follow "Il documento": "è stato modificato", "è stato rimosso", "non può
// più essere letto"; empty for a file as reviewed.
QString ReviewedFileText(ReviewedFile what);

// A private file that goes with its owner: removed when the owner drops or replaces it.
class OwnedPrivateFile {
public:
    OwnedPrivateFile() = default;
    explicit OwnedPrivateFile(QString path) : path_(std::move(path)) {}
    ~OwnedPrivateFile() { Remove(); }
    OwnedPrivateFile(OwnedPrivateFile&& other) noexcept : path_(std::exchange(other.path_, QString())) {}
    OwnedPrivateFile& operator=(OwnedPrivateFile&& other) noexcept
    {
        if (this != &other) {
            Remove();
            path_ = std::exchange(other.path_, QString());
        }
        return *this;
    }

    const QString& Path() const { return path_; }
    bool IsEmpty() const { return path_.isEmpty(); }
    void Remove();

private:
    QString path_;
};

}  // namespace clientkit
