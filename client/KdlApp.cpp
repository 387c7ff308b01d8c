#include "client/KdlApp.h"
#include "client/DocumentRoads.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QDBusConnection>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>


#include "client/MainFrame.h"
#include "client/RowListView.h"
#include "client/SingleInstance.h"
#include "client/WaitingWork.h"
#include "client/WorkingFiles.h"
#include "clientkit/core/BusFailureText.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/widgets/DefaultPrompts.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "platform/StopSignals.h"
#include "service/BusFailure.h"
#include "service/BusLoss.h"
#include "service/ServiceNames.h"

namespace kdl {

namespace {

// Shown before the resource library could be loaded, so it cannot come from there.
const char* const NO_RESOURCE_LIBRARY =
    "Impossibile caricare la libreria delle risorse: il programma non può partire.";

// The temporary folder receives decrypted content: one that others can reach or redirect is not used.
const char* const UNSAFE_TEMP_FOLDER =
    "La cartella temporanea %1 non può essere usata in modo sicuro (%2): il programma non può partire.";
const char* const TEMP_IS_LINK = "è un collegamento";
const char* const TEMP_NOT_OWNED = "appartiene a un altro utente";
const char* const TEMP_OPEN_TO_OTHERS = "è accessibile ad altri utenti";
const char* const TEMP_NOT_FOLDER = "non è una cartella";
const char* const TEMP_NOT_USABLE = "non può essere creata o bloccata";

// Why an existing folder on the way to the temporary folder is unsafe; empty when it is safe or
// missing (then it is made, 0700). mask: the permission bits others must not have.
QString UnsafeFolder(const QString& path, mode_t mask)
{
    struct stat st;
    if (lstat(path.toUtf8().constData(), &st) != 0) return errno == ENOENT ? QString() : QString::fromUtf8(TEMP_NOT_USABLE);
    if (S_ISLNK(st.st_mode)) return QString::fromUtf8(TEMP_IS_LINK);
    if (!S_ISDIR(st.st_mode)) return QString::fromUtf8(TEMP_NOT_FOLDER);
    if (st.st_uid != geteuid()) return QString::fromUtf8(TEMP_NOT_OWNED);
    if (st.st_mode & mask) return QString::fromUtf8(TEMP_OPEN_TO_OTHERS);
    return QString();
}

const char* const SETTINGS[] = {"extensions", "controfirmaState", "smimeState", "sureDel"};

const char* const FILES_NOT_HANDED =
    "KDL è già aperto, ma non ha ricevuto i file da aprire (%1): aggiungili dalla sua finestra con \"Apri\".";
// How often files handed over, or a lost bus, wait again for the program at rest.
constexpr int AT_REST_RETRY_MS = 100;

// Whether a message tells that the session bus was lost, in any program's words for it.
bool SaysBusLost(const QString& text)
{
    return text.contains(clientkit::BusFailureText(wrapperbus::BUS_DISCONNECTED, QString()), Qt::CaseInsensitive);
}

// The command line's paths as the list takes them: each name whole (the shell took off the quotes
// that were not part of it), made absolute from the folder the program was started in and taken
// to what the kernel reaches by it, also when they are handed to a running KDL. The first "--"
// ends the options: it is no path, and whatever follows it is one, "--" too.
QStringList CommandLinePaths(const QStringList& arguments)
{
    QStringList paths;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (!optionsEnded && argument == u"--") {
            optionsEnded = true;
            continue;
        }
        if (argument.isEmpty()) continue;
        const QString reached = clientkit::ReachedPath(argument);
        // A name the current folder cannot complete stays relative: the list names it as not added.
        paths << (reached.isEmpty() ? argument : reached);
    }
    return paths;
}


}  // namespace

CKDLApp::CKDLApp(const Hooks& hooks) : hooks_(Hooks::WithDefaults(hooks))
{
    client_.chooseContentFile = [this](const QString& filter) {
        return QFileDialog::getOpenFileName(List(), QString(), QString(), filter);
    };
}

CKDLApp::~CKDLApp()
{
    frame_.reset();
}

QString CKDLApp::Text(int id)
{
    return QString::fromStdString(platform::ResourceString(id));
}

CRowListView* CKDLApp::List() const
{
    return frame_ ? frame_->List() : nullptr;
}

clientkit::ClientPrompts::Answer CKDLApp::Prompts::AskYesNo(const QString& text)
{
    const int answer = app_.AskYesNoHidingSplash(text);
    return answer == platform::IDYES ? Answer::Yes : answer == platform::IDNO ? Answer::No : Answer::Cancel;
}

void CKDLApp::Prompts::ShowMessage(const QString& text)
{
    app_.MessageBoxHidingSplash(text, platform::MB_OK);
}

QString CKDLApp::Prompts::AskSavePath(const QString& filter)
{
    return clientkit::DefaultPrompts().AskSavePath(filter);
}

int CKDLApp::HidingSplash(const std::function<int()>& ask)
{
    // A hide asked for just before (file work that ended) must count: the box's own event loop
    // would land it too late, and the splash would come back for good after the box.
    LandWaitingSplashRequests();
    QDialog* splash = clientkit::WaitingSplashWindow();
    const bool hide = splash && splash->isVisible();
    if (hide) splash->hide();
    const int answer = ask();
    if (hide && clientkit::WaitingSplashWindow() == splash) splash->show();
    return answer;
}

int CKDLApp::MessageBoxHidingSplash(const QString& text, unsigned flags, const QString& caption)
{
    if (SaysBusLost(text)) busLossTold_ = true;
    return HidingSplash([&] { return hooks_.messageBox(List(), text, caption.isNull() ? caption_ : caption, flags); });
}

int CKDLApp::AskYesNoHidingSplash(const QString& text)
{
    return HidingSplash([&] { return hooks_.askYesNo(List(), text, caption_); });
}

bool CKDLApp::Start(const QStringList& arguments, int& exitCode)
{
    exitCode = 1;
    // From the first message on: a stop while one shows ends the program as its OK would.
    InstallSignalHandlers();
    if (!hooks_.loadResourceLibrary()) {
        hooks_.messageBox(nullptr, QString::fromUtf8(NO_RESOURCE_LIBRARY), QString(), platform::MB_OK);
        return false;
    }
    title_ = Text(10109);
    caption_ = Text(10009);

    const QStringList paths = CommandLinePaths(arguments);
    instance_ = std::make_unique<SingleInstance>(hooks_.ownProgram);
    connect(instance_.get(), &SingleInstance::FilesHanded, this, &CKDLApp::TakeHandedFiles);
    QString refusal;
    if (instance_->Claim(paths, refusal) == SingleInstance::OTHER_INSTANCE) {
        exitCode = 0;
        if (refusal.isEmpty()) return false;
        fprintf(stderr, "KDL: %s\n", refusal.toUtf8().constData());
        hooks_.messageBox(nullptr, QString::fromUtf8(FILES_NOT_HANDED).arg(refusal), caption_,
                          platform::MB_OK | platform::MB_ICONERROR);
        exitCode = 1;
        return false;
    }
    QString unsafe;
    if (!TempFolderSafe(unsafe)) {
        const QString text = QString::fromUtf8(UNSAFE_TEMP_FOLDER).arg(clientkit::ClientTempFolder(), unsafe);
        hooks_.messageBox(nullptr, text, caption_, platform::MB_OK | platform::MB_ICONERROR);
        return false;
    }

    frame_ = std::make_unique<CMainFrame>(*this);
    std::string error;
    if (!frame_->Build(&error)) {
        fprintf(stderr, "KDL: %s\n", error.c_str());
        return false;
    }
    InstallDocumentRoads(*this);
    instance_->SetWindow(frame_.get());
    if (const int failure = client_.Create()) {
        // A start that never reached the service is a failure to whoever started the program. A
        // session bus that had ended (or ended during the start) is told as a bus lost later is:
        // the service is not to blame.
        const QString text = failure == wrapperbus::BUS_DISCONNECTED ? client_.Error2String(failure)
                                                                     : Text(210).replace(QLatin1String("%s"), caption_);
        MessageBoxHidingSplash(text, platform::MB_OK);
        EndAtOnce(1);
        return false;
    }
    QDBusConnection::sessionBus().connect(QString::fromLatin1(wrapperservice::BUS_NAME), QString(),
                                          QString::fromLatin1(wrapperservice::DESKTOP_INTERFACE),
                                          QString::fromLatin1(wrapperservice::CLOSE_MESSAGE), this,
                                          SLOT(OnCloseMessage()));

    // The list's first update.
    clientkit::StartWaitingSplash(true);
    if (const int failure = ReadClientSettings()) {
        QString text = Text(217);
        text.replace(text.indexOf(QLatin1String("%s")), 2, caption_);
        text.replace(text.indexOf(QLatin1String("%s")), 2, caption_);
        if (failure == wrapperbus::BUS_DISCONNECTED) text = client_.Error2String(failure);
        MessageBoxHidingSplash(text, platform::MB_OK);
        // It said that it failed: so does its status.
        EndAtOnce(1);
        return false;
    }
    if (!tempUse_.Begin(true)) {
        const QString text = QString::fromUtf8(UNSAFE_TEMP_FOLDER)
                                 .arg(clientkit::ClientTempFolder(), QString::fromUtf8(TEMP_NOT_USABLE));
        MessageBoxHidingSplash(text, platform::MB_OK | platform::MB_ICONERROR);
        EndAtOnce(1);
        return false;
    }
    // From here on a session bus lost is told and ends the program as at the start, once it is
    // back at rest; a road under way tells it itself, as its own calls fail.
    wrapperservice::EndWithBus(QDBusConnection::sessionBus(), "KDL", this, [this] { OnBusLost(); });
    frame_->show();
    started_ = true;
    if (!paths.isEmpty()) List()->AddAndShow(paths);
    exitCode = 0;
    return true;
}

void CKDLApp::TakeHandedFiles(const QStringList& paths)
{
    // Files already waiting have their retry under way: these join them.
    const bool waiting = !handedFiles_.isEmpty();
    handedFiles_ += paths;
    if (!waiting) AddHandedFiles();
}

void CKDLApp::AddHandedFiles()
{
    if (shuttingDown_ || handedFiles_.isEmpty()) return;
    // A road under way runs an event loop of its own (a dialog, a service call, file work): the
    // files wait until the program is back at rest, where the person's own drop would land.
    if (!started_ || QThread::currentThread()->loopLevel() > 1) {
        QTimer::singleShot(AT_REST_RETRY_MS, this, &CKDLApp::AddHandedFiles);
        return;
    }
    const QStringList paths = std::exchange(handedFiles_, {});
    if (CRowListView* list = List()) list->AddAndShow(paths);
}

int CKDLApp::ReadClientSettings()
{
    for (const char* name : SETTINGS) {
        QString value;
        if (const int result = client_.GetConfValue(QString::fromLatin1(name), value)) return result;
    }
    return 0;
}

QString CKDLApp::Setting(const QString& name)
{
    QString value;
    if (client_.GetConfValue(name, value) != 0) return {};
    return value;
}

bool CKDLApp::IsSureDelete()
{
    return Setting(QStringLiteral("sureDel")) == u"1";
}

bool CKDLApp::IsCounterSignEnabled()
{
    return Setting(QStringLiteral("controfirmaState")) == u"1";
}

bool CKDLApp::IsSmimeEnabled()
{
    return Setting(QStringLiteral("smimeState")) == u"1";
}

bool CKDLApp::IsAllowedExtension(const QString& name)
{
    QString value;
    if (client_.GetConfValue(QStringLiteral("extensions"), value) != 0) return false;
    const QString ending = name.right(4).toLower();
    for (const QString& entry : value.split(u';')) {
        if (!entry.isEmpty() && entry == ending) return false;
    }
    return true;
}

void CKDLApp::Shutdown(int mode, int exitCode)
{
    if (shuttingDown_) return;
    // A close asked for while a service call waits for its reply comes after that call: closing
    // the client under it would pull the session from beneath the operation.
    if (mode == ASK_FIRST && client_.IsCalling()) {
        QTimer::singleShot(50, this, [this] { Shutdown(ASK_FIRST); });
        return;
    }
    if (mode == ASK_FIRST) {
        const QString question = Text(214).replace(QLatin1String("%s"), caption_);
        if (MessageBoxHidingSplash(question, platform::MB_YESNO) != platform::IDYES) return;
    }
    // Once the session bus is known to be lost, the program ends as the loss itself ends it,
    // whatever asked for the end: the loss told when nothing has told it yet (never at a stop,
    // which shows nothing), nothing waited for from a service that is gone, and the status 1.
    if (busLossSeen_ || busLossTold_) {
        if (mode == ASK_FIRST && !busLossTold_)
            MessageBoxHidingSplash(client_.Error2String(wrapperbus::BUS_DISCONNECTED), platform::MB_OK);
        mode = AT_ONCE;
        exitCode = 1;
    }
    shuttingDown_ = true;
    clientkit::StartWaitingSplash(false);
    if (CRowListView* list = List()) {
        if (list->Roads().closeDocuments) list->Roads().closeDocuments();
        list->ReleaseAll();
    }
    if (mode == AT_ONCE) client_.CloseWithoutWaiting();
    else client_.Close();
    if (frame_) frame_->close();
    // What the roads cut short were making goes as they would have removed it, once the service
    // has had what this program asked of it last.
    RemoveWorkingOutputs();
    tempUse_.End();
    if (mode == AT_ONCE) hooks_.exitNow(exitCode);
    else hooks_.endLoop();
}

bool CKDLApp::TempFolderSafe(QString& why) const
{
    const QString temp = clientkit::ClientTempFolder();
    // The folder above may be readable by others, never writable: they could put a link there.
    why = UnsafeFolder(temp.left(temp.lastIndexOf(u'/')), S_IWGRP | S_IWOTH);
    if (why.isEmpty()) why = UnsafeFolder(temp, S_IRWXG | S_IRWXO);
    if (why.isEmpty() && !clientkit::CreateClientTempFolder()) why = QString::fromUtf8(TEMP_NOT_USABLE);
    return why.isEmpty();
}

void CKDLApp::EndAtOnce(int code)
{
    // Closing the client would log out the session every program of the desktop shares.
    shuttingDown_ = true;
    clientkit::StartWaitingSplash(false);
    if (frame_) frame_->close();
    hooks_.exitNow(code);
}

void CKDLApp::OnCloseMessage()
{
    Shutdown(AT_ONCE);
}

bool CKDLApp::AtRest() const
{
    return !client_.IsCalling() && QThread::currentThread()->loopLevel() <= 1;
}

bool CKDLApp::InstallSignalHandlers()
{
    return platform::CatchStopSignals(this, [this] {
        // A start that has not come through (its failure on show, or still under way) is no
        // success, and it ends as a failed start does, the shared session left as it is.
        if (!started_) EndAtOnce(1);
        // A stop that cuts a road short says so in the status: what the person asked for is not done.
        else Shutdown(AT_ONCE, AtRest() ? 0 : 1);
    });
}

void CKDLApp::OnBusLost()
{
    if (shuttingDown_ || !started_) return;
    // A loss that a service call of a road met (the call under way, or its message already
    // told) is the road's: once it has told it, the person closes the program when they choose.
    // One seen at rest or while a window of the program's own is open (the chooser, the about
    // box) ends the program once it is back at rest, whatever the closing window set going.
    if (!busLossSeen_) {
        busLossSeen_ = true;
        busLossEnds_ = !client_.IsCalling() && !busLossTold_;
    }
    if (!busLossEnds_ && busLossTold_) return;
    if (!AtRest()) {
        QTimer::singleShot(AT_REST_RETRY_MS, this, &CKDLApp::OnBusLost);
        return;
    }
    if (!busLossTold_) MessageBoxHidingSplash(client_.Error2String(wrapperbus::BUS_DISCONNECTED), platform::MB_OK);
    // As a stop at rest ends it: the working copies of the documents shown go with it.
    Shutdown(AT_ONCE, 1);
}

}  // namespace kdl
