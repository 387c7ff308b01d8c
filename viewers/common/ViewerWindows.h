// The windows a viewer object shows: the preview before a signature, the result tree and the
// review of a batch. They run modally on the GUI thread; without a display every one is
// refused (the preview cancelled, the batch ended without results) and logged.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "viewers/common/ViewerCodes.h"

namespace viewers {

struct PreviewRequest {
    QString shownPath;   // what the person sees
    QString shownName;   // the person's name for it; empty: the file's own
    QString signPath;    // what will be signed (empty: nothing is signed from this preview)
    QStringList documents;
    int kind = 0;
    int operation = OPERATION_SIGN;
    QString report;
    int timeStamp = 0;   // -1: the person chooses; 0 or 1: preset
    bool tree = false;   // a signed document: the signature tree with its choices
};

struct PreviewAnswer {
    bool timeStamp = false;
    int reSignOrAdd = 0;
    int notSigned = 0;
    QList<int> counterSigners;
};

struct BatchDocument {
    QByteArray content;
    QByteArray signedContent;
    QString label;
    QString index;
    int status = -1;  // -1 new, 1 accepted, 0 excluded
};

// The frame's states while a batch is reviewed.
enum FrameState { FRAME_IDLE = 10, FRAME_RUNNING = 20, FRAME_FAILED = 30, FRAME_CLOSED = 40, FRAME_SIGNED = 50 };

struct BatchRun {
    QList<BatchDocument>* documents = nullptr;
    // Signs one accepted document (qualified, base64); 0 or the failure's code.
    std::function<int(BatchDocument&)> sign;
    // The kind of a file (0 plain, 1 signed) as the signing service reports it; 0 or a failure.
    std::function<int(const QString& path, int& kind)> fileKind;
    // Opens a signed file into temporary files: its content files and report; 0 or a failure.
    std::function<int(const QString& path, QStringList& files, QString& report, QString& error)> openSigned;
    // Set by the review while it runs: ends it at once, as a close by the person would.
    std::function<void()> end;
};

class ViewerWindows {
public:
    virtual ~ViewerWindows() = default;
    // True when the person chose to go on; answer then holds the choices.
    virtual bool Preview(const PreviewRequest& request, PreviewAnswer& answer) = 0;
    virtual void ShowResult(const QString& report, int operation) = 0;
    // The frame's state when the review ended (FRAME_FAILED, FRAME_CLOSED or FRAME_SIGNED).
    virtual int ReviewBatch(BatchRun& run) = 0;
};

// For a server without a display.
std::unique_ptr<ViewerWindows> MakeHeadlessWindows(Viewer viewer);
// The client kit's dialogs.
std::unique_ptr<ViewerWindows> MakeKitWindows(Viewer viewer);

}  // namespace viewers
