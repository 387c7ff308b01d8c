// Authenticity of an update list: a detached CMS signature (DER) published beside the list as
// "<list>.p7s", made over the list's canonical form, and trusted only when its signer chains to
// the anchors shipped with the installation and may sign code.
#pragma once
#include <string>

#include "updater/UpdateList.h"

namespace updatra {

inline constexpr const char* TRUST_FILE = "UpdTrust.pem";
inline constexpr const char* SIGNATURE_SUFFIX = ".p7s";

// The text that is signed: the list as the writer writes it, with the fields that say where the
// list and its files are fetched from emptied, so that a mirror that moves them keeps the
// signature valid.
std::string CanonicalListText(const updMaincls& list);

// True when signatureDer is a valid signature over the canonical form of list by a certificate
// that is an anchor of trustPemFile or chains to one (every certificate there is an anchor, CA or
// not), carries the code-signing extended key usage, allows digital signatures when it names its
// key's usages, and is valid now, as is its chain. The reason of a refusal goes to *error.
bool VerifyListSignature(const updMaincls& list, const std::string& signatureDer, const std::string& trustPemFile,
                         std::string* error);

// The publishing side: signs the list's canonical form into "<listFile>.p7s" and rewrites the
// list file in the writer's form (certificate and key as PEM or DER files). Refused, with nothing
// written: a certificate the installations would not take as a signer (no code signing, a key
// usage without digital signatures, or outside its validity period), a key that cannot be read
// or is not the certificate's, a file that does not read whole as a list, a list whose rewrite
// would lose a line of its text, a list whose records every installation would refuse
// (ListRules.h, with the destinations asked to lie inside every installation), and a record
// whose file is at hand on this machine and is not the file it describes (SourceFile.h). *error
// says why, in Italian, naming the line at fault, for the publisher.
bool PublishList(const std::string& listFile, const std::string& certFile, const std::string& keyFile,
                 std::string* error);

}  // namespace updatra
