// The engine's operation table (CrlFunctions): the revocation check of one certificate.
#pragma once

#include <cstdint>
#include <string>

#include "library/core/EngineData.h"

struct OcspVerdict;

constexpr const char* OCSP_FAILED_TEXT = "Verifica OCSP Fallita!";

int OcspGetStatus();

// CrlFunctions::Check. What it hands out (responder certificates, text) stays the engine's and
// lives until the next check on the same thread, or Finalize there: the library may check
// certificates on several threads at once.
int OcspCheck(intptr_t reserved1, intptr_t reserved2, x509_st* cert, x509_st* issuer, stack_st_X509** responderCerts,
              int* noCheck, int* reason, EngineTime* revocationTime, EngineTime* thisUpdate, EngineTime* nextUpdate,
              char** text);

// Frees the last answer of the calling thread.
void OcspFinalize();

// Asks the list's responders in turn until one answers, all within the one time-out, and checks
// that answer.
int QueryResponders(const std::string& list, int timeoutMilliseconds, x509_st* cert, x509_st* issuer,
                    OcspVerdict* verdict);
