// What the viewer tests share: windows answered from a script, and calls to a viewer object
// from a bus connection of the test's own, waited for in a local event loop (the object runs
// on this same thread).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantList>

#include <deque>
#include <functional>
#include <vector>

#include "viewers/common/ViewerServer.h"
#include "viewers/common/ViewerWindows.h"

namespace viewers::testsupport {

struct ScriptedWindows : ViewerWindows {
    struct Seen {
        PreviewRequest request;
        int lockedDuring = 0;
    };
    std::deque<std::function<bool(const PreviewRequest&, PreviewAnswer&)>> previews;  // refused when used up
    std::vector<Seen> seen;
    QStringList results;
    QList<int> resultOperations;
    std::function<int(BatchRun&)> review;  // closed when unset

    bool Preview(const PreviewRequest& request, PreviewAnswer& answer) override;
    void ShowResult(const QString& report, int operation) override
    {
        results << report;
        resultOperations << operation;
    }
    int ReviewBatch(BatchRun& run) override { return review ? review(run) : FRAME_CLOSED; }
};

// A call of member on the viewer's object, with args.
QDBusMessage ViewerCall(Viewer viewer, const QString& member, const QVariantList& args = {});
// A connection of its own to the session bus, named name.
QDBusConnection CallerConnection(const QString& name);
// Calls member of the viewer's object; the reply's arguments (the last one the result code), or
// an empty list when the call failed.
QVariantList Call(const QDBusConnection& caller, Viewer viewer, const QString& member, const QVariantList& args = {});
// Sends the call and returns at once.
void Post(const QDBusConnection& caller, Viewer viewer, const QString& member, const QVariantList& args = {});

}  // namespace viewers::testsupport
