// The operation table of the time-stamp engine.
#pragma once

#include <cstdint>

#include "library/core/EngineData.h"

namespace tss {

int TssGetStatus();
// A token over data from the configured authority (HTTP(S), or the TCP servers in turn). The
// token goes to *token and belongs to the caller; *certs receives null; *text "Success" or
// "Error", the engine's until its next call. 0, a time-stamp code, or 1 when no TCP server is
// usable.
int TssTimeStamp(intptr_t, intptr_t, const void* data, int length, stack_st_X509** certs, pkcs7_st** token,
                 char** text);
// Drops the last answer: the fifth argument (a certificate**) receives null, the eighth (a
// char**) "Error". 1.
int TssReserved(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t certs, intptr_t, intptr_t, intptr_t text);
void TssFinalize();

}  // namespace tss
