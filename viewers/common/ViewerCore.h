// What both viewer objects do around their windows: previews, the result tree, and signing a
// file or a buffer after its preview. Runs on the GUI thread; every member answers a code.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>

#include "clientkit/core/ClientPrompts.h"
#include "viewers/common/Stylesheet.h"
#include "viewers/common/ViewerCodes.h"
#include "viewers/common/ViewerWindows.h"

namespace viewers {

class ViewerCore {
public:
    ViewerCore(Viewer viewer, ViewerWindows& windows, clientkit::ClientPrompts& prompts,
               const QDBusConnection& serviceBus)
        : viewer_(viewer), windows_(windows), prompts_(prompts), serviceBus_(serviceBus)
    {
    }

    Viewer Which() const { return viewer_; }
    ViewerWindows& Windows() { return windows_; }
    const QDBusConnection& ServiceBus() const { return serviceBus_; }
    clientkit::ClientPrompts& Prompts() { return prompts_; }
    RedirectRule Redirects() const
    {
        return viewer_ == Viewer::Vedrix ? RedirectRule::NONE : RedirectRule::ONE_HTTP_ONLY;
    }

    // The preview of a document (and of its content when kind is not 0); 0 or PREVIEW_REFUSED.
    // timeStamp is in (-1 ask, 0/1 preset) and out.
    int ShowDocumentPreview(PreviewRequest request, int& timeStamp, PreviewAnswer* answer = nullptr);
    int ViewOperationResult(const QString& report);
    // Signs after the preview; callerHere is asked once the person went on: when the caller has
    // gone, nothing is signed and the answer is PREVIEW_REFUSED.
    int SignFileWorker(const QString& input, int opType, bool xml, int multisign, int format, const QString& output,
                       const std::function<bool()>& callerHere);
    int SignContent(const QByteArray& content, const QString& extension, bool xml, int opType, int multisign,
                    int format, QByteArray& signedContent, const std::function<bool()>& callerHere);
    // A document of a batch: its kind, and its stylesheet check.
    int CheckMassiveSignDocument(const QByteArray& content);

private:
    Viewer viewer_;
    ViewerWindows& windows_;
    clientkit::ClientPrompts& prompts_;
    QDBusConnection serviceBus_;
};

}  // namespace viewers
