// The main client's variant of the service client: the signing wrappers with the main client's
// sign modes, counter-signatures, protect, time stamp with its report, sign-and-encrypt, and the
// settings of section "KDL".
#pragma once

#include <QList>

#include <QString>

#include <functional>
#include <optional>

#include "clientkit/core/QVWrapperClient.h"

namespace kdl {

// Sign modes as the opened document gives them: -1 or 0 no earlier signature, 1 sign again over
// it, 2 a parallel signature, 10 + n counter-sign signer n.
int ServiceAddSignMode(int signMode);

// The document differs from the digest taken when it was opened.
inline constexpr int DOCUMENT_CHANGED = 6003;

class CQVWrapperClient : public clientkit::CQVWrapperClient {
public:
    using clientkit::CQVWrapperClient::CQVWrapperClient;

    // Plain (operation 0, 3 when qualified), XML (4, 5) and PDF (6, 7) signatures of input into
    // output; 0 only when the service answered 0 and the output exists.
    int SignFile(const QString& input, const QString& options, int signMode, int smime, bool qualified,
                 bool timeStamp, const QString& output, QString& signer, QString& xml, QString& err);
    int SignXmlFile(const QString& input, const QString& options, int signMode, int smime, bool qualified,
                    bool timeStamp, const QString& output, QString& signer, QString& xml, QString& err);
    int SignPdfFile(const QString& input, const QString& options, int signMode, int smime, bool qualified,
                    bool timeStamp, const QString& output, QString& signer, QString& xml, QString& err);
    // One pass per signer index, each pass reading what the one before wrote; the output that
    // the passes made is removed at the first failure (never an output that is the input).
    int CounterSignFile(const QString& input, const QString& options, int smime, bool qualified, bool timeStamp,
                        const QList<int>& signers, const QString& output, QString& signer, QString& xml,
                        QString& err);
    // Encrypts input for the logged-in user alone into input + ".enc", then wipes input with
    // wipeMode (a deletion removes only the file the service read, as every wipe here). The
    // report comes back whatever the result. Both place their output as P7CreatePlaced does
    // (replaces: the file the user agreed to overwrite).
    int ProtectFile(const QString& input, int wipeMode, QString& output, QString& xml, QString& err,
                    const std::optional<platform::FileIdentity>& replaces = std::nullopt);
    int TimeStampFile(const QString& input, QString& output, QString& xml, QString& err,
                      const std::optional<platform::FileIdentity>& replaces = std::nullopt);
    // Signs input into a private intermediate (0600, in the clients' temporary folder, never
    // beside the user's file) and encrypts that for recipients chosen in the service's address
    // book. Only when input still has digest (when one is given) is the envelope put at output
    // (in: the name the user was asked about), only where nothing stands or whole over the
    // regular file replaces names (the one the user agreed to overwrite); only then is input wiped with
    // wipeMode, last. A failed wipe keeps the envelope: 0 with the wipe's text and the kept
    // files named in err. DOCUMENT_CHANGED when input no longer has digest: nothing is written.
    // xml is the signature's report.
    int SignAndEncryptFile(const QString& input, const QString& options, int smime, bool qualified, int wipeMode,
                           bool timeStamp, QString& output, QString& xml, QString& err,
                           const QByteArray& digest = QByteArray(),
                           const std::optional<platform::FileIdentity>& replaces = std::nullopt);

    // Opens every nested level of the content at path (in the temporary folder) down to plain
    // content, an XML or a PDF: each level appends the input's known extension once more; a
    // detached signature or a time-stamp token asks for its document first. On failure path is
    // emptied (its file removed) and err may hold a text to show.
    int SaveExtractedDocument(QString& path, const QString& input, QString& err);
    // The document a detached signature or a time stamp belongs to; empty when cancelled.
    std::function<QString(const QString& filter)> chooseContentFile;

    // A value of section "KDL"; value is replaced only by a non-empty answer.
    int GetConfValue(const QString& name, QString& value);
    int ShowConfig();
    // Logout and release sent without waiting for the answers, only until the bus has them: for
    // an end at once, when the service that asked for it may be ending itself.
    void CloseWithoutWaiting();

protected:
    // The texts come from the resource library when it holds them.
    QString ResourceText(int id) const override;
    QString TempExtension(const QString& input) const override;
    int ResolveNestedContent(const QString& input, QString& output) override;

private:
    int Sign(int operation, const QString& input, const QString& options, int addSignMode, int smime,
             bool timeStamp, const QString& output, QString& signer, QString& xml, QString& err);
};

}  // namespace kdl
