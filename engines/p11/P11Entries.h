// The PseFunctions entries of the PKCS#11 token engine and its start and end.
#pragma once

#include <cstdint>

#include "library/core/EngineData.h"

// Returns 0 or the failing code; *session is set once a slot was found, even when the login then
// fails.
int P11OpenSession(int* session, PseNotifyCallback callback, const char* pin, const char* slot, const char* subject);
int P11CloseSession(int session);
int P11GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain);
int P11GetStorageInfo(int session, intptr_t a, intptr_t b, intptr_t c);
// The second argument is ignored.
int P11Login(int session, int unused, const char* pin);
int P11ChangePwd(int session, int kind, const char* oldPwd, const char* newPwd);
int P11SetNotify(intptr_t slot, intptr_t callback);
// Returns the number of operation names, counting the null one.
int P11GetOperationName(int session, int index, char** name);
int P11LaunchFunction(int session, int function, HWND owner, intptr_t reserved);
int P11SessionStands(int session);

// P11Init clears the tables once per process; P11Finalize closes all sessions and stops the reader
// monitor.
int P11Init();
void P11Finalize();
