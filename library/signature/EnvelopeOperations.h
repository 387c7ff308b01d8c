// The operations that the envelope dispatch hands its requests to: signature creation, the
// time-stamp token of an input, encryption, and opening with verification; and the session's
// key choice and key object that they and the XML and PDF signatures share.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "platform/AtomicOutput.h"

#include "VtrSecurityWrapper.h"  // HWND

class CSecurityCore;

// One create request as the export received it, lengths widened to 64 bits.
struct EnvelopeRequest {
  const void* input;      // bytes, or a NUL-terminated file path when inputLength <= 0
  int64_t inputLength;
  char** output;          // the output target of output writing (a path when *outputLength is -1)
  int* outputLength;      // null: no output wanted
  int operation;          // Pkcs7Operation 0 to 3
  const void* options;    // the option string, or the detached content of an existing envelope
  int64_t optionsLength;  // 0 no options; -1 a NUL-terminated text or a file path
  int timeStamp;
  int addSign;            // AddSignMode; for 10 to 29 the position was found below the signer count
  int withCrl;
  int smime;
  int format;             // OutputFormat
  char** report;          // null: no report wanted
  int silent;
  // The files the request reads, as the dispatch found them when the call began: its output
  // never replaces them, whatever the output's path leads to by the time it is written.
  std::vector<platform::FileIdentity> inputs;
};

// Pkcs7Operation 0 and 3: a new, parallel or counter signature, or a time stamp on a signer;
// the envelope then goes to output writing.
int CreateSignature(CSecurityCore& core, const EnvelopeRequest& request);

// Pkcs7Operation 2: the time-stamp token of the input, written as the envelope.
int CreateTimeStampToken(CSecurityCore& core, const EnvelopeRequest& request);

// Pkcs7Operation 1: enveloped data for the recipients that the options name.
int CreateEnvelopedData(CSecurityCore& core, const EnvelopeRequest& request);

// Opening: peels the input (a path when inLen <= 0) level by level, verifies what it meets,
// writes the innermost content to (outbuff, outLen) and reports the signature tree. For a token
// or a detached signature whose data is not inside the input, (outbuff, outLen) carry that data:
// a file there that is no file to read answers 20100; otherwise a file output that may not be
// replaced answers 20101, both before anything is written. inputs: the files the opening reads,
// which its output never replaces.
int OpenEnvelope(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int onelevel,
                 char** outxml, const std::vector<platform::FileIdentity>& inputs = {});

// The key chooser (SelectUserKey) and the key object of a session certificate
// (SessionKeyObject) that the operations share.
#include "library/core/KeyChooser.h"
#include "library/core/TokenKeyAdapter.h"
