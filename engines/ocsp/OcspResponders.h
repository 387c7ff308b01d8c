// Where the responders of one check come from: the setting, the certificate's authority
// information access, or both, as a list of URLs separated by ";".
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// More OCSP addresses than this in one certificate are not followed: the certificate is the
// checked party's to write.
constexpr int OCSP_MAX_CERT_RESPONDERS = 8;

// Appends the certificate's OCSP responder URIs, each followed by ";", to *list (after a ";"
// when the list does not end with one). listGiven false and a certificate without the
// extension: false and *list untouched. A given list, or a URI found, becomes *list.
bool AppendCertificateResponders(X509* cert, bool listGiven, std::string* list);

// The responders of one check under the policy: 0 with *list filled (possibly empty), or
// OCSP_NO_RESPONDER (policy 1 and no setting) or OCSP_CERT_RESPONDERS_UNREADABLE (policy 0 and
// no extension). Traces as it goes.
int CollectResponders(int policy, const std::string& setting, X509* cert, std::string* list);

// The list's entries in order, empty ones skipped.
std::vector<std::string> SplitResponders(const std::string& list);

// Every URL of a list as it is logged (platform::PeerAddressForDisplay).
std::string ListForLog(const std::string& list);
