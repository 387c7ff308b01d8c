// How each viewer's details dialogs list a node's rows and title themselves.
#pragma once

#include "clientkit/widgets/Dettagli.h"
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

}  // namespace viewers
