// What the document roads work with: the program, the file list, and the two views of the opened
// document (each holding its own copy of the record).
#pragma once

namespace kdl {

class CKDLApp;
class CKdlTreeView;
class CRowListView;
class SimpleBrowser_Dialog;

struct DocumentViews {
    CKDLApp& app;
    CRowListView& list;
    CKdlTreeView& tree;
    SimpleBrowser_Dialog& pane;
};

// Tree modes given with a record.
inline constexpr int MODE_OPENED = 80;
inline constexpr int MODE_DESCRIPTION = 150;
inline constexpr int MODE_OPERATION = 60;

}  // namespace kdl
