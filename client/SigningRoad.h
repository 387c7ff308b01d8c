// Signing the opened document: the questions of a signature, the service call on a private
// output, and the result moved over the user's file only when the document did not change.
#pragma once

#include <QString>

#include "client/DocumentViews.h"

namespace clientkit {
struct DocumentStruct;
}

namespace kdl {

// 0 done (or nothing to do), -1 refused or cancelled, or the service's code.
int SignSelected(DocumentViews& views, int operation);
int SignDocument(DocumentViews& views, clientkit::DocumentStruct& record);
int SignCore(DocumentViews& views, clientkit::DocumentStruct& record, QString& err);

}  // namespace kdl
