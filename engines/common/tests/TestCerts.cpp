/*
 * Loads certificates of the shared test PKI as owned OpenSSL objects, lists the kinds that PKI
 * holds, and builds X509 names and BMPString bytes for tests to compare against.
 */
#include "TestCerts.h"

#include "testing/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

X509Ptr LoadPkiCert(const std::string& kind)
{
    const std::string path = lumadex::testsupport::SharedTestPki().CertPem(kind);
    X509Ptr cert;
    // If the file cannot be opened or parsed, cert stays null. The check below then reports the
    // path.
    if (BIO* file = BIO_new_file(path.c_str(), "r")) {
        cert.reset(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
        BIO_free(file);
    }
    // A non-fatal check: the test goes on with a null pointer, so callers must check it before
    // use.
    EXPECT_NE(cert, nullptr) << path;
    return cert;
}

const std::vector<std::string>& PkiCertKinds()
{
    static const std::vector<std::string> kinds = {"ca", "signer", "qualified", "encrypt", "expired", "expiring"};
    return kinds;
}

X509NamePtr MakeName(const std::vector<NameEntry>& entries)
{
    X509NamePtr name(X509_NAME_new());
    for (const NameEntry& entry : entries) {
        // A loc of -1 appends the entry. A set of -1 merges it into the previous RDN and 0 starts
        // a new one. The explicit length keeps values with zero bytes, such as Bmp output, whole.
        int added = X509_NAME_add_entry_by_txt(name.get(), entry.field, entry.type,
                                               reinterpret_cast<const unsigned char*>(entry.value.data()),
                                               static_cast<int>(entry.value.size()), -1, entry.sameRdn ? -1 : 0);
        EXPECT_EQ(added, 1) << entry.field;
    }
    return name;
}

std::string Bmp(const std::string& ascii)
{
    std::string bytes;
    for (char c : ascii) {
        // The high byte comes first: Bmp("AB") gives the four bytes 0,'A',0,'B'. Only ASCII maps
        // to one UTF-16 unit this way.
        bytes += '\0';
        bytes += c;
    }
    return bytes;
}
