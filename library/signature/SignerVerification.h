// The verification of the signers of one signed envelope: its content read through the digests
// of the envelope, each signer's signature, signing-certificate attribute, time-stamp token and
// countersigners checked into its record of the result tree. Certificate checks through the
// engines come afterwards (EnvelopeOpen.h), once the times they are checked at are known.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>

#include "library/signature/ResultTree.h"
#include "library/signature/VerificationReport.h"

// Countersigners of countersigners are examined this deep at most (the signer itself is depth
// 0): the report shows no deeper ones, and a crafted envelope could otherwise nest them until
// the stack runs out. A countersigner at the limit whose own countersigners go unexamined fails
// with 20126.
constexpr int MAX_COUNTER_SIGNER_DEPTH = MAX_REPORT_COUNTER_DEPTH;

// Reads the content of a signed envelope through a stream that digests it with every digest
// algorithm the envelope lists that is known here (an unknown one leaves its signers unable to
// verify). The content is the envelope's own (data, or another type carried as an OCTET STRING)
// or, for a detached envelope, detached: detachedLen bytes, or a file path when detachedLen < 0.
// The stream is read to its end in any case; when content is given it receives a new[] copy
// (with a terminating 0 not counted) and contentLen its length. *stream, for PKCS7_signatureVerify,
// is the caller's (BIO_free_all) and reads from envelope or detached, which must outlive it.
// 0; 20114 no content, no detached data, or no bytes; 20200 no stream or no memory.
int ReadPkcs7Content(BIO** stream, PKCS7* envelope, const void* detached, int64_t detachedLen, unsigned char** content,
                     int64_t* contentLen);

// Verifies up to MAX_SIGNERS signers of a signed envelope into signers (whose cadesLevel the
// caller set) and hands out the content as ReadPkcs7Content does. 0; 20103 not signed data; the
// content-reading code; 20112 no signer at all; the signer's code when there is one signer; or
// 20121 when one of several failed. The result is also stored in signers->errorCode.
int VerifySigners(unsigned char** content, int64_t* contentLen, const void* detached, int64_t detachedLen,
                  PKCS7* envelope, SignersResult* signers);

// VerifySigners over content that digested (a chain from DigestChain) has taken in already.
int VerifySignersOver(BIO* digested, PKCS7* envelope, SignersResult* signers);

// One digesting filter per distinct known algorithm of the list over data (read from or written
// to through the chain): a list that repeats an algorithm, however often, costs one digest of the
// content. The chain (BIO_free_all frees data too) or null; data stays the caller's on failure.
BIO* DigestChain(const STACK_OF(X509_ALGOR)* algorithms, BIO* data);

// Verifies signer number index of signerInfos (of envelope, whose content content has digested)
// into signer: the certificate found among certificates by issuer and serial number, the
// signature, the ESS signing-certificate attribute under CadesVerify, the signing time and
// message digest, the time-stamp token and, recursively, the countersigners (depth counts the
// countersigner levels above). Returns the code also stored in signer->errorCode; 20112 or 20111
// mean that there is no signer at that index.
int VerifySignerInfo(STACK_OF(X509)* certificates, STACK_OF(PKCS7_SIGNER_INFO)* signerInfos, PKCS7* envelope,
                     SignerResult* signer, int index, BIO* content, int depth = 0);

// Whether the content that digested has taken in (a chain of digesting filters, as DigestChain or
// the signing pass makes it) is what signers of envelope signed: the signer at position, or every
// signer when position is negative. Each must have a certificate in the envelope, a message digest
// that is the content's in the signer's own algorithm, and a signature that verifies with the
// certificate's key over its signed attributes (without any, over the content's digest itself). Its
// certificate is not checked. 0; else the code opening gives the first signer that fails: 20112 no
// such signer, 20113 its certificate is missing, 20115 its digest or signature does not match.
int CheckSignersCover(BIO* digested, PKCS7* envelope, int position);

// The CAdES level that verifying the signers of envelope would leave in its SignersResult, read
// from their signing-certificate attributes alone: for a level that is labelled, not verified.
// 10 when it has no signer.
int SignersCadesLevel(PKCS7* envelope);

// true when the certificate's keyUsage extension has one of the bits of usage (KU_...); a
// certificate without the extension has none.
bool HasKeyUsage(X509* cert, uint32_t usage);

// Verifies a time-stamp token against data (a file path when length <= 0: the file as the request
// opened it, RequestInputs.h) into result, which is cleared first: the code, the token's
// description, its time (also the verification time of tsaCheck) and the authority's certificate
// (owned by tsaCheck). Returns the code.
int VerifyTimeStampToken(const void* data, int64_t length, PKCS7* token, TimeStampResult* result);
