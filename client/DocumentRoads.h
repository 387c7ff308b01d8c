// The opened document's two views put in the main window's panes, and the file list's roads to
// them: opening, closing and signing.
#pragma once

namespace kdl {

class CKDLApp;

void InstallDocumentRoads(CKDLApp& app);

}  // namespace kdl
