/*
 * Reads a single ZIP entry as a DER certificate when its name has a certificate extension, marks
 * it and pushes it on the caller's stack. Entries with other names, empty entries and entries that
 * do not parse are passed over with 0. Only failures to name, open or read the entry return an
 * error code.
 */
#include "library/signature/ZipCertificates.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "library/signature/VerificationMark.h"

namespace {

// Certificates are small; an entry of this size or more is not one.
constexpr zip_int64_t READ_ROOM = 10240;
// Returned when the read buffer cannot be allocated.
constexpr int ERR_NO_ROOM = -104;

int ArchiveError(zip_t* archive) {
    return zip_error_code_zip(zip_get_error(archive));
}

}  // namespace

int ReadCertificatesFromZip(zip_t* archive, zip_uint64_t index, STACK_OF(X509)* certs) {
    if (!archive || !certs)
        return ZIP_ER_INVAL;
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!name)
        return ArchiveError(archive);
    const char* dot = std::strrchr(name, '.');
    // A '/' after the last dot means the dot belongs to a directory name: "certs.d/root" has no
    // extension.
    if (!dot || std::strchr(dot, '/'))
        return 0;
    // Compared as written: the tools that made these archives wrote the extension in lowercase.
    const std::string_view extension(dot);
    if (extension != ".cer" && extension != ".crt" && extension != ".der")
        return 0;

    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return ArchiveError(archive);
    std::unique_ptr<unsigned char[]> room(new (std::nothrow) unsigned char[READ_ROOM]);
    if (!room) {
        zip_fclose(entry);
        return ERR_NO_ROOM;
    }
    const zip_int64_t got = zip_fread(entry, room.get(), READ_ROOM);
    // The read error is taken here, before zip_fclose releases the entry and its error with it.
    const int readError = got < 0 ? zip_error_code_zip(zip_file_get_error(entry)) : 0;
    // An entry that fills the whole buffer may have been cut short, so it is not parsed. For
    // example, a 10240-byte entry yields no certificate and still returns 0.
    if (got > 0 && got < READ_ROOM) {
        const unsigned char* p = room.get();
        X509* cert = d2i_X509(nullptr, &p, long(got));
        // Once pushed, the certificate belongs to the stack, and cert is cleared. X509_free then
        // frees it only when marking or pushing failed, and does nothing on null.
        if (cert && SetVerificationMark(cert) && sk_X509_push(certs, cert) > 0)
            cert = nullptr;
        X509_free(cert);
    }
    zip_fclose(entry);
    return readError;
}
