// Opening: the input peeled level by level (signed, enveloped, time-stamped), every signer,
// countersigner and authority checked, the innermost content written out and the whole result
// returned as the signature tree. The entry point, OpenEnvelope, is declared with the other
// envelope operations in EnvelopeOperations.h.
#pragma once

#include <cstdint>

#include "library/signature/EnvelopeCrypto.h"
#include "library/signature/ResultTree.h"
#include "library/signature/VerificationReport.h"

class CSecurityCore;

// Documents of one opening at most. Each level of a real file is a deliberate wrapping (an
// encryption, a signature, a time stamp); a crafted file nesting further would cost a copy of
// its content per level and go beyond what the report shows. When the descent stops here the
// last document is labelled with the kind found, fails with 20109 (not verified) and its content
// is written as it is.
constexpr int MAX_OPEN_LEVELS = MAX_REPORT_DOCUMENT_DEPTH;

// OpenEnvelope with the key objects that keyOf gives for the session's certificates, instead of
// those of the session's token engine.
int OpenEnvelopeWithKeys(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen,
                         int onelevel, char** outxml, const SessionKeySource& keyOf);

// The certificate checks of verified signer number index of a signed document (the authority's
// at the token time, the signer's at the verification time this gives, the key-usage rule, the
// countersigners'), and their codes combined into the signer, the level and the document.
void CheckSignerCertificates(ResultDocument* doc, int index);

// The certificate checks of a signer's countersigners, recursively, with their codes combined
// into the signer. Returns the signer's errorCode.
int VerifyCounterSigners(SignerResult* signer);
