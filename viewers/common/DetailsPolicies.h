// How each viewer's details dialogs list a node's rows and title themselves, and how Vedrix shows
// a report in its result tree.
#pragma once

#include <memory>

#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/TreeXMLContent.h"
#include "viewers/common/ViewerClient.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {

inline clientkit::DetailsPolicy DetailsPolicyOf(Viewer viewer)
{
    clientkit::DetailsPolicy policy;
    if (viewer == Viewer::Vedrix) {
        policy.skippedNames = {QStringLiteral("Certificato")};
        policy.titleFormat = QStringLiteral("Dettagli per %1");
    } else {
        policy.skippedNames = {QStringLiteral("Certificato"), QStringLiteral("Certificato Firmatario"),
                               QStringLiteral("Livello"), QStringLiteral("Indice")};
        policy.titleFormat = QStringLiteral("%1's Details");
    }
    return policy;
}

// Vedrix's result tree: its own reading of the report, its details dialogs, and only "Chiudi".
inline clientkit::ReportViewStyle VedrixResultStyle()
{
    clientkit::ReportViewStyle style;
    style.makeLoader = [](const QString& report) -> std::unique_ptr<clientkit::CXMLTreeLoader> {
        return std::make_unique<CViewerTreeLoader>(Viewer::Vedrix, report, OPERATION_VIEW_ONLY, QString());
    };
    style.details = DetailsPolicyOf(Viewer::Vedrix);
    style.hint = QStringLiteral("Premere Chiudi per chiudere la visualizzazione");
    return style;
}

}  // namespace viewers
