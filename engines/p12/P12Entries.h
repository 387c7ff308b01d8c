// The engine's operation table (PseFunctions) and its own start and end.
#pragma once

#include <cstdint>

#include "library/core/EngineData.h"

int P12OpenSession(int* session, PseNotifyCallback callback, const char* password, const char* file,
                   const char* subject);
int P12CloseSession(int session);
int P12GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain);
// a receives 1, b the session's file and c an empty text: the password is not handed out.
int P12GetStorageInfo(int session, intptr_t a, intptr_t b, intptr_t c);
// The password checked on the session's file; 11110 when the file at its name holds other bytes
// than the session read from it.
int P12Login(int session, int type, const char* password);
// 0 while the session's file holds the bytes the session read from it; else 11110 (another file
// at its name, or none): a login naming it then opens the file there now.
int P12SessionStands(int session);
int P12ChangePwd(int session, int kind, const char* oldPassword, const char* newPassword);
int P12SetNotify(intptr_t session, intptr_t callback);
int P12GetOperationName(int unused, int index, char** name);
// Operations 20 and 22 (user) and 21 and 23 (machine) copy the file's certificates into the
// user's "MY" store; 29 takes the session's certificates out again.
int P12LaunchFunction(int session, int op, HWND owner, intptr_t reserved);

int P12Init();
void P12Finalize();
