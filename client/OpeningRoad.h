// Opening a row of the file list for viewing: the file's digest, its kind from the service, its
// verification, and the readable content handed to the tree and the pane.
#pragma once

#include <QString>

#include "client/DocumentViews.h"

namespace kdl {

// 0 opened (or nothing to do), 1 nothing selected, 2 several rows selected, 3 refused before the
// service, 4 kind unknown to the service, 5 unknown kind, -1 refused or cancelled, or the
// service's code of a failed file-type query. row -1: the single selected row.
int OpenDocument(DocumentViews& views, int row, bool fromCommandLine = false);

// The tree's description of a document without a report, built node by node so that no name can
// add nodes of its own.
QString DescriptionFragment(const QString& name, const QString& sizeText);

}  // namespace kdl
