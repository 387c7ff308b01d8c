/*
 * Helpers for the widget tests: one starts the GUI after loading resources, some read or write
 * files, and one returns a fixed two-signer report. GuiCall runs a function on the GUI thread from
 * a separate std::async thread, so the test thread stays free to drive the dialogs that function
 * opens. Its destructor makes sure that thread ends.
 */
#include "clientkit/widgets/tests/WidgetTestSupport.h"

#include <QFile>

#include <chrono>
#include <future>

#include "platform/GuiThread.h"
#include "platform/ResourceLibrary.h"
#include "testing/TimeScale.h"

namespace widgettest {

bool StartWidgets()
{
    // Returns false without starting the GUI if the resource library cannot be loaded.
    if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return false;
    return dialogdriver::StartGui();
}

QString WriteFile(const QString& folder, const char* name, const QByteArray& bytes)
{
    const QString path = folder + QLatin1Char('/') + QString::fromUtf8(name);
    QFile file(path);
    // The path is returned even when the file cannot be opened for writing.
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return path;
}

QString SourceFile(const char* relativePath)
{
    QFile file(QStringLiteral(LUMADEX_SOURCE_DIR "/") + QString::fromUtf8(relativePath));
    // The path is relative to the source folder. An unreadable file gives an empty QString.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString TwoSignerReport()
{
    // Two signers. The second has status 1 and one countersigner, at level 1.
    return QStringLiteral(
        "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
        "<LENGTH label=\"Lunghezza\">12</LENGTH>"
        "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :2 \" status=\"0\" level=\"0\">"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\" level=\"0\" index=\"0\">"
        "<STATUS label=\"Esito\">(0)</STATUS>"
        "</SIGNER>"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.2:CN=Due\" status=\"1\" level=\"0\" index=\"1\">"
        "<SUBJECT label=\"Soggetto\">CN=Due</SUBJECT>"
        "<SIGNERCERTIFICATE label=\"Certificato\">QUJD</SIGNERCERTIFICATE>"
        "<ALGOR label=\"Algoritmo\">SHA256</ALGOR>"
        "<COUNTERSIGNERS icon=\"IDICOUNTERSIGNERS\" label=\"Controfirmatari :1 \" status=\"0\" level=\"1\">"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Tre\" status=\"0\" level=\"1\" index=\"0\">"
        "<STATUS label=\"Esito\">(0)</STATUS>"
        "</SIGNER>"
        "</COUNTERSIGNERS>"
        "</SIGNER>"
        "</SIGNERS>"
        "</PKCS7SIGNATURE>");
}

struct GuiCall::State {
    std::future<void> done;
};

GuiCall::GuiCall(std::function<void()> fn) : state_(new State)
{
    // The async thread blocks in RunOnGuiThread until fn has run, so the constructor returns at
    // once.
    state_->done = std::async(std::launch::async, [fn] { platform::RunOnGuiThread(fn); });
}

GuiCall::~GuiCall()
{
    // If fn has not finished, all dialogs are closed so that an fn blocked in a dialog can return.
    // Then the destructor waits for it.
    if (state_->done.valid() && state_->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        dialogdriver::CloseAllDialogs();
    if (state_->done.valid()) state_->done.wait();
    delete state_;
}

bool GuiCall::Wait()
{
    // A timeout returns false but does not stop the call. The destructor still waits for it.
    return state_->done.wait_for(lumadex::testsupport::Scaled(dialogdriver::DEFAULT_WAIT)) == std::future_status::ready;
}

}  // namespace widgettest
