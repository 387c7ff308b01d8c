// Certificates carried inside a ZIP archive (as Entrust tools shipped them beside an archive).
#pragma once

#include <openssl/x509.h>
#include <zip.h>

// Reads entry `index` of an open ZIP archive as a certificate when its name ends in ".cer",
// ".crt" or ".der" (compared as written: ".CER" is not read) and it holds 1 to 10,239 bytes of
// DER; such a certificate is marked as taken from an archive (validity flag 2, which the report
// shows) and pushed on certs. Returns 0, or the ZIP library's error code when the entry cannot be
// read, -104 when no room for reading can be had.
int ReadCertificatesFromZip(zip_t* archive, zip_uint64_t index, STACK_OF(X509)* certs);
