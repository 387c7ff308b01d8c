// The main client's application object: what lives as long as the process. It runs the start
// (resource library, single instance, temporary folder, frame, service, settings probe), shows
// every message of the client, and runs the close.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "client/KdlHooks.h"
#include "client/KdlServiceClient.h"
#include "clientkit/core/TempFolderUse.h"


namespace kdl {

class CMainFrame;
class CRowListView;
class SingleInstance;

inline constexpr const char* KDL_BUS_NAME = "com.vantorel.Lumadex.KDL";
inline constexpr const char* KDL_OBJECT_PATH = "/com/vantorel/Lumadex/KDL";

// Close modes: 0 asks first, 2 ends at once without asking.
enum ShutdownMode : int { ASK_FIRST = 0, AT_ONCE = 2 };

class CKDLApp : public QObject {
    Q_OBJECT
public:
    explicit CKDLApp(const Hooks& hooks);
    ~CKDLApp() override;

    // Start sequence; true when the program runs. Otherwise exitCode says how it ended (the exit
    // hook has run for the ends "at once"). arguments: the command line without the program.
    bool Start(const QStringList& arguments, int& exitCode);

    // Every message of the client: owned by the list, caption the program's unless given.
    int MessageBoxHidingSplash(const QString& text, unsigned flags, const QString& caption = QString());
    // The service client's Yes/No questions: Escape and closing answer IDCANCEL.
    int AskYesNoHidingSplash(const QString& text);
    // 0 when the four settings of section "KDL" can be read, else the first failing result.
    int ReadClientSettings();
    // exitCode: the status of an end at once. Once the session bus is known to be lost, every
    // end is at once and with 1. The working outputs of the roads under way go last.
    void Shutdown(int mode, int exitCode = 0);

    CQVWrapperClient& Client() { return client_; }
    CMainFrame* Frame() const { return frame_.get(); }
    CRowListView* List() const;
    const QString& Caption() const { return caption_; }
    const QString& Title() const { return title_; }
    const Hooks& GetHooks() const { return hooks_; }
    bool ShuttingDown() const { return shuttingDown_; }
    // A resource text as UTF-8 from the resource library.
    static QString Text(int id);

    // The toolbar's and frame's settings questions (read from the service each time).
    bool IsSureDelete();
    bool IsCounterSignEnabled();
    bool IsSmimeEnabled();
    bool IsAllowedExtension(const QString& name);

public slots:
    // The service's close message: close without asking, end at once. A stop signal takes the
    // same road, and ends with 1 when it cuts a road short; one that comes before the start is
    // done ends as a failed start, with 1.
    void OnCloseMessage();
    // Files another start of the program handed over: added and shown as at this start, once no
    // road is under way.
    void TakeHandedFiles(const QStringList& paths);

private:
    // A failed start after the frame: no logout of the shared session, then the exit hook.
    void EndAtOnce(int code);
    // Runs ask with a visible waiting splash hidden, and shows the splash again after it.
    int HidingSplash(const std::function<int()>& ask);
    // The clients' temporary folder is safe to write decrypted content into; else says why.
    bool TempFolderSafe(QString& why) const;
    bool InstallSignalHandlers();
    // No road is under way: no service call, no event loop of a dialog or of file work.
    bool AtRest() const;
    // The session bus lost: told (unless a road's message told it) and the program ended with 1
    // once it is at rest; a loss a road's call met and told leaves the program going.
    void OnBusLost();
    void AddHandedFiles();
    QString Setting(const QString& name);

    // The service client's questions, shown as the program's message boxes.
    class Prompts : public clientkit::ClientPrompts {
    public:
        explicit Prompts(CKDLApp& app) : app_(app) {}
        Answer AskYesNo(const QString& text) override;
        void ShowMessage(const QString& text) override;
        QString AskSavePath(const QString& filter) override;

    private:
        CKDLApp& app_;
    };

    Hooks hooks_;
    Prompts prompts_{*this};
    CQVWrapperClient client_{&prompts_};
    std::unique_ptr<CMainFrame> frame_;
    std::unique_ptr<SingleInstance> instance_;
    clientkit::TempFolderUse tempUse_;
    QString title_;
    QString caption_;
    bool shuttingDown_ = false;
    bool started_ = false;
    // A message has said that the session bus was lost.
    bool busLossTold_ = false;
    // The loss of the session bus was seen; and it was seen where no road's call met it, so that
    // it ends the program once it is at rest.
    bool busLossSeen_ = false;
    bool busLossEnds_ = false;
    QStringList handedFiles_;
};

}  // namespace kdl
