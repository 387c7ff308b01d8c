/*
 * Tests the three text forms of an X509_NAME against the subjects of the test PKI. The spaced form
 * keeps DER order with " = " between type and value, the DN form reverses the entries and joins
 * them with ", ", and the compact form joins them with ",". Further cases cover values dumped as
 * DER hex, escaping, a buffer too small for the whole text, and passing raw OpenSSL flags.
 */
#include "engines/common/NamePrinting.h"

#include "TestCerts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One expected text per form for the subject of the certificate named by kind.
struct PrintedName {
    const char* kind;
    const char* spaced;
    const char* dn;
    const char* compact;
};

// The subjects the PKI generator writes: accented letters, an emailAddress, a multi-valued RDN
// (its members in DER order: GN before SN) and a value that RFC 2253 escapes.
const std::vector<PrintedName> SUBJECTS = {
    {"ca", "C = IT, O = Lumadex Test, OU = Certification Service, CN = Lumadex Test CA",
     "CN=Lumadex Test CA, OU=Certification Service, O=Lumadex Test, C=IT",
     "CN=Lumadex Test CA,OU=Certification Service,O=Lumadex Test,C=IT"},
    {"signer", "C = IT, O = Lumadex Test, CN = Nicol\xC3\xB2 Rossi, emailAddress = nicolo.rossi@example.it",
     "emailAddress=nicolo.rossi@example.it, CN=Nicol\xC3\xB2 Rossi, O=Lumadex Test, C=IT",
     "emailAddress=nicolo.rossi@example.it,CN=Nicol\xC3\xB2 Rossi,O=Lumadex Test,C=IT"},
    {"qualified",
     "C = IT, O = Lumadex Test, GN = Anna + SN = Bianchi, serialNumber = TINIT-BNCNNA80A41H501Y, CN = Anna Bianchi",
     "CN=Anna Bianchi, serialNumber=TINIT-BNCNNA80A41H501Y, SN=Bianchi + GN=Anna, O=Lumadex Test, C=IT",
     "CN=Anna Bianchi,serialNumber=TINIT-BNCNNA80A41H501Y,SN=Bianchi+GN=Anna,O=Lumadex Test,C=IT"},
    {"encrypt",
     "C = IT, O = \"Rossi, Bianchi & C. S.p.A.\", OU = Ufficio Protocollo, CN = Protocollo Generale",
     "CN=Protocollo Generale, OU=Ufficio Protocollo, O=Rossi\\, Bianchi & C. S.p.A., C=IT",
     "CN=Protocollo Generale,OU=Ufficio Protocollo,O=Rossi\\, Bianchi & C. S.p.A.,C=IT"},
};

// Values are compared byte for byte, so accented letters stay as their UTF-8 bytes. The spaced
// form quotes a value holding a comma, while the DN forms escape the comma with a backslash and
// reverse the members of the multi-valued RDN.
TEST(X509NameToText, PrintsTestSubjectsInTheThreeForms)
{
    for (const PrintedName& expected : SUBJECTS) {
        X509Ptr cert = LoadPkiCert(expected.kind);
        ASSERT_NE(cert, nullptr);
        const X509_NAME* subject = X509_get_subject_name(cert.get());
        char text[512];
        EXPECT_STREQ(X509NameToTextSpaced(subject, text, sizeof text), expected.spaced) << expected.kind;
        EXPECT_STREQ(X509NameToDN(subject, text, sizeof text), expected.dn) << expected.kind;
        EXPECT_STREQ(X509NameToDNCompact(subject, text, sizeof text), expected.compact) << expected.kind;
    }
}

// Every certificate of the test PKI, the CA included, has the CA's subject as its issuer.
TEST(X509NameToText, IssuerOfEverySignerPrintsAsTheCaSubject)
{
    X509Ptr ca = LoadPkiCert("ca");
    ASSERT_NE(ca, nullptr);
    char caText[512];
    X509NameToDN(X509_get_subject_name(ca.get()), caText, sizeof caText);
    for (const std::string& kind : PkiCertKinds()) {
        X509Ptr cert = LoadPkiCert(kind);
        ASSERT_NE(cert, nullptr);
        char text[512];
        EXPECT_STREQ(X509NameToDN(X509_get_issuer_name(cert.get()), text, sizeof text), caText) << kind;
    }
}

TEST(X509NameToText, UnknownTypesAndFieldsAreDumpedAsDer)
{
    X509NamePtr name = MakeName({
        // A SEQUENCE (here INTEGER 5 inside) where a string belongs.
        {"CN", V_ASN1_SEQUENCE, "\x30\x03\x02\x01\x05"},
        {"1.2.3.4", V_ASN1_UTF8STRING, "x"},
    });
    char text[256];
    // The string type is unknown to every form; the unnamed field only to the DN forms.
    EXPECT_STREQ(X509NameToTextSpaced(name.get(), text, sizeof text), "CN = #3003020105, 1.2.3.4 = x");
    // Reversed order puts the unnamed field first, and its UTF8String value is shown as '#' and
    // its DER hex instead of as text.
    EXPECT_STREQ(X509NameToDN(name.get(), text, sizeof text), "1.2.3.4=#0C0178, CN=#3003020105");
    EXPECT_STREQ(X509NameToDNCompact(name.get(), text, sizeof text), "1.2.3.4=#0C0178,CN=#3003020105");
}

TEST(X509NameToText, EscapesControlCharactersAndEdgeBlanks)
{
    X509NamePtr name = MakeName({
        {"CN", V_ASN1_UTF8STRING, " a\nb"},
        {"O", V_ASN1_UTF8STRING, "x;y"},
    });
    char text[256];
    // In the DN form a leading blank is escaped with a backslash, the newline becomes \0A and ';'
    // gets a backslash. The spaced form quotes each value, keeps ';' and still writes the newline
    // as \0A.
    EXPECT_STREQ(X509NameToDN(name.get(), text, sizeof text), "O=x\\;y, CN=\\ a\\0Ab");
    EXPECT_STREQ(X509NameToTextSpaced(name.get(), text, sizeof text), "CN = \" a\\0Ab\", O = \"x;y\"");
}

TEST(X509NameToText, TextThatDoesNotFitGivesTheEmptyText)
{
    X509Ptr cert = LoadPkiCert("ca");
    ASSERT_NE(cert, nullptr);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    const std::string full = SUBJECTS[0].dn;
    // The DN length plus one for the terminator: exactly that size succeeds, and one byte less
    // gives "".
    const int fits = static_cast<int>(full.size()) + 1;

    std::vector<char> buffer(fits + 8, 'X');
    EXPECT_STREQ(X509NameToDN(subject, buffer.data(), fits), full.c_str());

    std::fill(buffer.begin(), buffer.end(), 'X');
    EXPECT_STREQ(X509NameToDN(subject, buffer.data(), fits - 1), "");
    // On failure only the terminator at index 0 is written, so index 1 keeps its 'X'.
    EXPECT_EQ(buffer[1], 'X') << "nothing of the name is written";

    // A buffer of 8 is too small for any subject, and a null name gives "" too.
    EXPECT_STREQ(X509NameToTextSpaced(subject, buffer.data(), 8), "");
    EXPECT_STREQ(X509NameToDNCompact(nullptr, buffer.data(), 8), "");
}

TEST(X509NameToText, TakesAnyFlagWord)
{
    X509Ptr cert = LoadPkiCert("signer");
    ASSERT_NE(cert, nullptr);
    char text[512];
    // With plain RFC 2253 flags the UTF-8 bytes of the accented letter are escaped as
    // backslash-hex pairs, while the three named forms keep them as raw bytes.
    X509NameToText(X509_get_subject_name(cert.get()), text, sizeof text, XN_FLAG_RFC2253);
    EXPECT_STREQ(text, "emailAddress=nicolo.rossi@example.it,CN=Nicol\\C3\\B2 Rossi,O=Lumadex Test,C=IT");
}

}  // namespace
