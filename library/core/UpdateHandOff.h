// Handing the installation over to the update program, and fetching a configuration to deploy.
// The dialogs decide when; this file only talks to the servers, the init file and the program.
#pragma once
#include <string>

// Command that asks the owner window to close the application for an update.
#define ID_CLOSE_FOR_UPDATE 64000

#define UPDATE_INIT_FILE "UpdIni.pst"
#define UPDATE_PROGRAM "Updatra"
#define UPDATE_PROGRAM_ARGUMENT "<INITFILE>" UPDATE_INIT_FILE "</INITFILE>"

// The update server's answer for address: the body of a successful GET, one line of at most
// 2048 characters that begins with a tag and carries no <PATH> (the library adds its own).
// Empty when the server gives no such answer.
std::string ObtainUpdateAnswer(const char* address);

// The init file's text: the answer followed by the library folder between <PATH> tags.
std::string UpdateInitText(const std::string& answer);

// Writes UpdateInitText(answer) to UpdIni.pst in the library folder, replacing it.
bool WriteUpdateInitFile(const std::string& answer);

// Starts the update program of the library folder, in that folder, with the init file's tag as
// its one argument; the library does not wait for it. False when it could not be started.
bool StartUpdateProgram();

// Downloads a configuration file into a new private file of the user's temporary folder; the
// caller removes *localFile. False (and no file) when the download failed.
bool DownloadConfiguration(const char* address, std::string* localFile);
