// Where the library's and the engines' data files live.
#pragma once
#include <string>

// Folder kinds: -1 the library folder; 0 and 3 the user's KDL cache folder; 1 its temp folder;
// 4 the all-users folder with the user's name before the file name; others plugins/other.
// A file missing from its folder is first copied there from the installation.
int GetDataFilePath(int kind, const char* file, char* out, int outSize);
std::string DataFilePath(int kind, const std::string& file);

// The folder of the library's own file, without the trailing slash.
std::string LibraryFolder();
// Tests that link the library's internals point this at a staged tree.
void SetLibraryFolderForTesting(const std::string& folder);
