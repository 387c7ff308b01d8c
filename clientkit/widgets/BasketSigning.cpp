/*
 * Signs each selected basket element in turn through the client: a path document goes through a
 * pending output that takes its final name only after the service has answered, and any other
 * document is signed from its in-memory content into its signed data. A file-scope count of
 * running loops and a stop flag are shared with BasketSigningRuns and StopBasketSigning. The flag
 * is checked before each element and after each file signing call. Every early exit goes through
 * one lambda that hides the splash, shows any error and zeroes the pending results.
 */
#include "clientkit/widgets/BasketSigning.h"

#include <QDialog>
#include <QFile>

#include <optional>

#include "clientkit/core/BasketStruct.h"
#include "clientkit/core/PendingOutput.h"
#include "clientkit/core/PrivateCopies.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/widgets/ConfermaSostituzioneFile.h"
#include "clientkit/widgets/Riepilogo.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

// A count rather than a flag: a run started from the nested event loop while another waits keeps
// BasketSigningRuns true until the last one returns.
int runningLoops = 0;
// Cleared at the start of each run, so only a stop asked while a loop runs can end it.
bool stopAsked = false;

// Scope guard: the count falls on every return path, the early stop returns included.
struct Running {
    Running() { ++runningLoops; }
    ~Running() { --runningLoops; }
};

}  // namespace

bool BasketSigningRuns()
{
    return runningLoops > 0;
}

void StopBasketSigning()
{
    // With no loop running the request is dropped, so it cannot stop a later run.
    if (runningLoops > 0) stopAsked = true;
}

int SignAcceptedDocuments(BasketStruct& basket, CQVWrapperClient& client, QWidget* owner)
{
    const Running running;
    stopAsked = false;
    const HWND ownerHandle = platform::HwndFromWidget(owner);
    // Returns 30 with pending results at 0, even when documents were already signed earlier in
    // this run; an empty error shows no message.
    auto stop = [&](const QString& error) {
        ShowWaitingSplash(false);
        if (!error.isEmpty()) platform::ShowMessageBox(ownerHandle, error.toStdString(), "", platform::MB_OK);
        basket.pendingResults = 0;
        return 30;
    };
    // Asked once, before the splash, and used for every document of the run.
    const bool timeStamp =
        platform::ShowMessageBox(ownerHandle, platform::ResourceString(326), "", platform::MB_YESNO) == platform::IDYES;
    ShowWaitingSplash(true);
    const bool addSign = basket.signType != 0;
    // Once the person picks overwrite all, later existing outputs are replaced without asking
    // again.
    bool overwriteAll = false;
    QString signer, report, error;

    QStringList changed;
    int position = -1;
    ElementStruct* element = nullptr;
    // Position starts at -1; each call moves to the next selected element and points element at
    // it.
    while (basket.GetNextSelected(position, element)) {
        if (stopAsked) return stop(QString());
        QString input = element->inputPath;
        if (basket.docType == 2 && !element->reviewedCopy.IsEmpty()) {
            // The reviewed copy is signed, and only while the document is still what was reviewed.
            if (!StillAsReviewed(element->reviewedCopy.Path(), element->inputPath, element->reviewedDigest)) {
                changed << element->inputPath;
                // Skipped and not counted in the pending results; named in the message after the
                // loop.
                element->status = 0;
                continue;
            }
            input = element->reviewedCopy.Path();
        }
        if (basket.docType == 2) {
            QString output = CIRiepilogo::OutputName(element->inputPath, basket.opType);
            // The output is written under a free name beside it and takes its own name only if the
            // run still wants it once the service has answered: where nothing stands then, or over the
            // one regular file the person agreed to replace.
            std::optional<platform::FileIdentity> replaces;
            // Only an existing output raises the question; otherwise replaces stays empty and the
            // commit places the output only where nothing stands.
            if (CConfermaSostituzioneFile::FileExists(output)) {
                if (!overwriteAll) {
                    CConfermaSostituzioneFile question(output, true, nullptr);
                    // Any answer but OK (stop, cancel, escape) ends the run; error is still empty
                    // here, so no message follows.
                    if (question.DoModal() != platform::IDOK) return stop(error);
                    if (!question.GetNewPath().isEmpty()) output = question.GetNewPath();
                    else overwriteAll = question.GetResult() == CConfermaSostituzioneFile::OVERWRITE_ALL;
                }
                // The identity of the regular file at the final name, taken now, so the commit
                // replaces only that same file.
                replaces = platform::RegularFileAt(QFile::encodeName(output).toStdString());
            }
            PendingOutput pending(output, replaces);
            // An empty pending path means no free name could be made beside the output.
            if (pending.Path().isEmpty()) return stop(QString::fromStdString(platform::ResourceString(269)));
            const int result = client.P7CreateFile(basket.opType, input, pending.Path(), QString(), addSign, 0,
                                                   timeStamp, signer, report, error);
            // A run stopped meanwhile (its basket closed, its caller gone, the server ending) places
            // nothing more: nobody collects the output.
            if (result != 0 || stopAsked) return stop(result != 0 ? error : QString());
            switch (pending.Commit()) {
            case platform::Placed::PLACED:
                break;
            // Something other than the agreed file now stands at the name; it is left as it was
            // and the run stops.
            case platform::Placed::TAKEN:
                return stop(QStringLiteral("Impossibile scrivere il file %1: al suo nome c'è già qualcosa, che è stato "
                                           "lasciato com'era.")
                                .arg(output));
            case platform::Placed::FAILED:
                return stop(QStringLiteral("Impossibile scrivere il file %1.").arg(output));
            }
            // The final name, which may be the one chosen in the dialog.
            element->outputPath = output;
        } else {
            const int result = client.P7CreateBuffer(basket.opType, element->content, QByteArray(), addSign, 0, timeStamp,
                                                     element->signedData, 2, signer, report, error);
            if (result != 0) return stop(error);
        }
        // Counts only documents actually signed; skipped ones never reach here.
        ++basket.pendingResults;
    }
    ShowWaitingSplash(false);
    // Shown after the splash is hidden, and even when the run ends as 50.
    if (!changed.isEmpty())
        platform::ShowMessageBox(ownerHandle, ChangedSinceReviewMessage(changed).toStdString(), "",
                                 platform::MB_OK);
    return 50;
}

}  // namespace clientkit
