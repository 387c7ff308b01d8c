// The signing-service client as the viewers use it: "not signed" (20204) is a failure here, and
// Elvaris opens envelopes without removing nested ones. The report loaders with each viewer's
// icon table and, for Vedrix, its own reading of the report.
#pragma once

#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/core/ReportLoader.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {

class CViewerClient : public clientkit::CQVWrapperClient {
public:
    CViewerClient(Viewer viewer, clientkit::ClientPrompts* prompts,
                  const QDBusConnection& connection = QDBusConnection::sessionBus())
        : CQVWrapperClient(prompts, connection), viewer_(viewer)
    {
    }

protected:
    bool IsAcceptedCode(int code) const override;
    bool UnwrapsOpenedFiles() const override { return viewer_ == Viewer::Vedrix; }

private:
    Viewer viewer_;
};

// Image index of a report node in each viewer's signature trees.
int VedrixIconIndex(const QString& icon, const QString& element, int status);
// The icon "IDIP7DATA2" appends the document's own icon to the tree.
int ElvarisIconIndex(clientkit::ReportTree& tree, const QString& documentPath, const QString& icon,
                     const QString& element, int status);

class CViewerTreeLoader : public clientkit::CXMLTreeLoader {
public:
    CViewerTreeLoader(Viewer viewer, const QString& report, int callerValue, const QString& documentPath)
        : CXMLTreeLoader(report, callerValue, documentPath), viewer_(viewer), documentPath_(documentPath)
    {
    }
    int GetIconIndex(clientkit::ReportTree& tree, const QString& icon, const QString& element, int status) override;

protected:
    // Vedrix shows labels as they stand, no position rows, and "Ok" for every zero value.
    QString ItemLabel(const QString& label) const override;
    bool AddsPositionRows() const override { return viewer_ != Viewer::Vedrix; }
    bool ZeroIsOkInEveryRow() const override { return viewer_ == Viewer::Vedrix; }

private:
    Viewer viewer_;
    QString documentPath_;
};

}  // namespace viewers
