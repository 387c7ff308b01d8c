// The typed client of the signing service through which every desktop program signs, encrypts,
// time-stamps and opens files. One instance per user object, used on the thread that made it.
//
// Results: 0 success; negative (never -1) a failure of the bus itself (service/BusFailure.h),
// which a member with an err tells there in the client's own words (the service is not asked);
// -1 an unexpected failure or a cancelled question; positive a service result code, or 6001 when
// no output name can be made. A call waits for its reply in a local event loop that takes no
// user input, so painting, timers and incoming bus calls go on; calls that may show a dialog
// have no time-out.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "clientkit/core/ClientPrompts.h"
#include "clientkit/core/SignatureVerdict.h"
#include "platform/AtomicOutput.h"

class ComVantorelLumadexIQVWrapperComInterface;
class QDBusPendingCall;

namespace clientkit {

inline constexpr const char* WRAPPER_SERVICE_NAME = "com.vantorel.Lumadex.QVWrapperService";
inline constexpr const char* WRAPPER_OBJECT_PATH = "/com/vantorel/Lumadex/QVWrapperCom";

inline constexpr int NO_OUTPUT_NAME = 6001;
inline constexpr int OUTPUT_NOT_OPENED = 20101;
inline constexpr int NOT_PKCS7 = 20102;
inline constexpr int NOT_SIGNED = 20204;

// Whether opening an input of this type (GetFileTypeP7's kind and detached flag) reads the file
// named as its output instead of writing it: a time-stamp token (kind 3) and a detached signature
// are checked against the content found there.
constexpr bool OpeningReadsOutput(int kind, int detached)
{
    return kind == 3 || detached != 0;
}

class CQVWrapperClient {
public:
    // prompts: who answers the client's questions (NoPrompts when null); not owned.
    explicit CQVWrapperClient(ClientPrompts* prompts = nullptr,
                              const QDBusConnection& connection = QDBusConnection::sessionBus());
    virtual ~CQVWrapperClient();
    CQVWrapperClient(const CQVWrapperClient&) = delete;
    CQVWrapperClient& operator=(const CQVWrapperClient&) = delete;

    // Reaches the service (starting it on demand) and attaches as its client.
    int Create();
    // Logs the service out (for every program: the session is one per desktop) and detaches.
    int Close();
    bool IsCreated() const { return created_; }
    // Whether the service is reached now (between a successful Create and Close). Every member
    // called without it answers BUS_DISCONNECTED at once.
    bool IsConnected() const { return service_ != nullptr; }
    // True while a call waits for its reply: a window's close request is handled after it.
    bool IsCalling() const { return calling_ > 0; }

    int Logon(QString& err);
    int Logout();
    bool IsLoggedOn() const { return loggedOn_; }
    int IsLogged(bool& logged, QString& err);
    int UserDN(QString& name, QString& err);
    QString Error2String(int code);
    bool CheckResult(int code, QString& err);

    int GetFileTypeP7(const QString& path, int& encoding, int& kind, int& detached, QString& err);
    int P7CreateBuffer(int operation, const QByteArray& content, const QByteArray& options, bool addSign, int smime,
                       bool timeStamp, QByteArray& envelope, int format, QString& signer, QString& xml,
                       QString& err);
    int P7CreateFile(int operation, const QString& input, const QString& output, const QString& options,
                     bool addSign, int smime, bool timeStamp, QString& signer, QString& xml, QString& err);
    // addSignMode as the service takes it: 0 a new signature, 1 a parallel one, 10 + n a
    // counter-signature of signer n.
    int SignFile(const QString& input, const QString& options, int addSignMode, int smime, bool qualified,
                 bool timeStamp, const QString& output, int format, QString& signer, QString& xml, QString& err);
    // An operation without a signer (1 encrypt, 2 time stamp...) whose output lies under a person's
    // name: the service writes it under a free name beside output, which it takes only where
    // nothing stands then, or over the regular file replaces names (the one the person agreed to
    // replace); otherwise 20101, with output named in err, and nothing there is touched.
    int P7CreatePlaced(int operation, const QString& input, const QString& output, const QString& options,
                       const std::optional<platform::FileIdentity>& replaces, QString& xml, QString& err);
    // Both place their output as P7CreatePlaced. The deletion of the input after an encryption
    // (wipeMode 1) removes only the file the service was given (WipeFile).
    int EncryptFile(const QString& input, int wipeMode, QString& output, QString& xml, QString& err,
                    const std::optional<platform::FileIdentity>& replaces = std::nullopt);
    int TimeStampFile(const QString& input, QString& output, QString& err,
                      const std::optional<platform::FileIdentity>& replaces = std::nullopt);
    int SignAndEncryptFile(const QString& input, const QString& options, int smime, bool qualified, int wipeMode,
                           bool timeStamp, QString& output, QString& xml, QString& err);
    // The service's code unmapped; content is in and out (a detached signature's data goes in).
    int P7OpenBuffer(const QByteArray& input, QByteArray& content, QString& xml);
    // mode 0: content beside the input (one level); 1 and 3: into the temporary folder (every
    // level); 2: only the report; other: verify without output. Produced files are appended to
    // temporaryFiles. An opened envelope gives 0 also when a signer is not verified
    // (IsContentUsable); code then holds the service's own code. Content beside the input takes
    // its name only when it is usable, and then only where nothing stands or over the regular
    // file the person agreed to replace; an explicitOutput is given to the service as it is.
    int OpenSignedFile(const QString& input, const QString& explicitOutput, int mode, QStringList& temporaryFiles,
                       QString& xml, QString& err, int* code = nullptr);
    int UnwrapNestedFile(const QString& path);
    // mode 0 nothing, 1 delete, 2 secure deletion by the service. A deletion removes only the
    // regular file of identity file (RegularFileAt, taken before the file was read): anything that
    // took its name since stays, named in err (EEXIST). The secure deletion goes by the name alone.
    int WipeFile(int mode, const QString& path, const std::optional<platform::FileIdentity>& file, QString& err);
    // The same for the regular file at path now.
    int WipeFile(int mode, const QString& path, QString& err);

    int ShowUserCertsList(QString& err);
    int ShowAddressBook(QString& err);
    int RequestCerts(QString& err);
    int InstallCerts(QString& err);

    static constexpr int MAX_UNWRAP_LEVELS = 16;
    // The bus refuses larger messages: buffer calls refuse larger content themselves.
    static constexpr qsizetype MAX_BUFFER_BYTES = qsizetype(64) << 20;

protected:
    // Codes CheckResult accepts; a program variant may accept others.
    virtual bool IsAcceptedCode(int code) const;
    // Whether an opening into the temporary folder also removes nested envelopes.
    virtual bool UnwrapsOpenedFiles() const { return true; }
    // Text of a resource string (238, 264, 265, 266); from the resource library by default.
    virtual QString ResourceText(int id) const;
    ClientPrompts& Prompts() const { return *prompts_; }

    // For a program's variant: the proxy, the wait for a reply, and the one P7CreateFile call with
    // the strict output check (addSignMode as the service takes it).
    enum class Wait { Short, Long };
    // Waits for the call; the bus failure code, or 0 when a reply came. False in alive when the
    // client was destroyed while waiting (then no member may be touched).
    int WaitFor(QDBusPendingCall& call, bool& alive);
    // The same for a member that explains its failures: err tells a bus failure (Error2String)
    // while the client lives.
    int WaitFor(QDBusPendingCall& call, bool& alive, QString& err);
    ComVantorelLumadexIQVWrapperComInterface* Proxy(Wait wait);
    // The strict check of members that promise an output: 0 only for code 0 with the output
    // there; otherwise the code (20101 for a missing output) with its text.
    int CheckOutput(int code, bool outputThere, QString& err);
    // Members without a code of their own: the bus outcome through CheckResult; showDisabled
    // shows string 266 when the service answers 1.
    int NoCodeMember(QDBusPendingCall call, bool showDisabled, QString& err);
    int CreateFile(int operation, const QString& input, const QString& output, const QString& options,
                   int addSignMode, int smime, bool timeStamp, int format, QString* signer, QString& xml,
                   QString& err);
    int OpenFileCall(const QString& input, const QString& output, int onelevel, QString& xml, int& code);
    // The existing-output question and save dialog; 0, or -1 when the user gave up. replaces: the
    // regular file the user agreed to overwrite, none otherwise.
    int ChooseOutput(QString& output, std::optional<platform::FileIdentity>& replaces, QString& err);
    // archive: the file written; output: its name, and the folder it restored for a folder archive.
    int UnpackArchive(const QString& archive, QString& output, QStringList& temporaryFiles, QString& err);
    void ReadSigner(QString& signer);
    // How opening into the temporary folder names its output and takes off nested envelopes; a
    // program's variant may do both its own way. A nonzero result ends the opening with it.
    virtual QString TempExtension(const QString& input) const;
    virtual int ResolveNestedContent(const QString& input, QString& output);
    // Whether this client still exists after a call that ran the event loop.
    std::shared_ptr<bool> AliveToken() const { return alive_; }

private:

    std::unique_ptr<ComVantorelLumadexIQVWrapperComInterface> service_;
    std::unique_ptr<ComVantorelLumadexIQVWrapperComInterface> unconnected_;
    QDBusConnection connection_;
    NoPrompts noPrompts_;
    ClientPrompts* prompts_;
    std::shared_ptr<bool> alive_;
    int calling_ = 0;
    bool created_ = false;
    bool loggedOn_ = false;
};

}  // namespace clientkit
