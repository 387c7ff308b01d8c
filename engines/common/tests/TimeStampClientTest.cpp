/*
 * Tests the time-stamp client: building requests, rendering token information as an XML report
 * fragment, checking tokens against their data, and querying a loopback authority. Tokens, TSTInfo
 * values and replies come from TokenRecipe values passed to MakeToken, MakeTstInfo and MakeReply.
 * Each fault case starts from a recipe over the SHA-256 of its data, changes one field, and
 * expects the single error code that fault must give. The query tests share one TsaPeer built once
 * per suite and reset before each test. Crafted-reply cases switch the peer with ServeReply or
 * ServeRaw just before the query they feed.
 */
#include "engines/common/TimeStampClient.h"

#include "engines/common/tests/TimeStampForge.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/peers/HttpPost.h"
#include "testing/peers/TsaPeer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/objects.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tsforge;
using lumadex::testsupport::HttpPost;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TsaPeer;

namespace {

// Gives an OID in dotted numeric form, because the last OBJ_obj2txt argument of 1 forbids short
// names. A null object yields the empty string, which the buffer's initial value ensures.
std::string Oid(const ASN1_OBJECT* object)
{
    char text[128] = "";
    if (object != nullptr)
        OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

// Copies the content octets of an ASN.1 string, such as an imprint, nonce or serial, into an owned
// byte vector so that they can be compared with ==.
Bytes Content(const ASN1_STRING* string)
{
    return Bytes(ASN1_STRING_get0_data(string), ASN1_STRING_get0_data(string) + ASN1_STRING_length(string));
}

// Writes two uppercase hex digits per byte with no separator, so a 32-byte SHA-256 digest becomes
// 64 characters. The 3-byte pair buffer holds the two digits plus snprintf's terminator.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

// Builds a request over in-memory data through CreateTsRequest's BIO input, passing no hex digest.
// The result is null when building fails, and the caller can read the return code through code.
// The memory BIO is freed at once because the request no longer needs it.
Ptr<TS_REQ> Request(const std::string& data, const EVP_MD* md, const char* policy = nullptr, bool noNonce = false,
                    bool certReq = true, int* code = nullptr)
{
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    TS_REQ* request = nullptr;
    int result = CreateTsRequest(&request, in, nullptr, md, policy, noNonce, certReq);
    BIO_free(in);
    if (code != nullptr)
        *code = result;
    return Ptr<TS_REQ>(request);
}

// Builds a request from a hex digest string alone, with no BIO, and returns only CreateTsRequest's
// code. The request is freed here, so the imprint bytes are copied out first, and only when a
// request was produced.
int RequestFromHex(const char* hex, const EVP_MD* md, Bytes* imprint = nullptr)
{
    TS_REQ* request = nullptr;
    int code = CreateTsRequest(&request, nullptr, hex, md, nullptr, false, true);
    if (request != nullptr && imprint != nullptr)
        *imprint = Content(TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(request)));
    TS_REQ_free(request);
    return code;
}

// The element of that name in a report fragment, tags included.
std::string Element(const std::string& xml, const std::string& name)
{
    // Searching for the name followed by a space matches the opening tag with its label attribute,
    // and avoids matching a longer element name that merely starts with the same letters.
    size_t begin = xml.find("<" + name + " ");
    size_t end = xml.find("</" + name + ">");
    if (begin == std::string::npos || end == std::string::npos)
        return "";
    // The length runs from the opening tag through the closing tag: the closing tag is name.size()
    // plus 3 characters long, for "</" and ">".
    return xml.substr(begin, end + name.size() + 3 - begin);
}

std::string Xml(TS_TST_INFO* info, int size = 4096)
{
    // The buffer is prefilled with 'x' rather than zeros, so any text that TsInfoToXml left
    // unterminated would show up in the result.
    std::string buffer(static_cast<size_t>(size), 'x');
    TsInfoToXml(buffer.data(), size, info);
    // c_str() cuts the copy at the terminator that TsInfoToXml writes, dropping the unused 'x'
    // fill.
    return buffer.c_str();
}

// A recipe whose imprint is the SHA-256 of the data; every other field keeps the forge's defaults,
// so one change per case isolates one fault.
TokenRecipe SpecFor(const std::string& data)
{
    TokenRecipe recipe;
    recipe.hashed = Sha256(data);
    return recipe;
}

// Hands the data to VerifyToken as bytes with their length. The report buffer is passed only when
// the caller asks for the XML, so the no-report path is exercised too. A caller-supplied signer is
// returned for the caller to free.
int Verify(const std::string& data, PKCS7* token, X509** signer = nullptr, int64_t* time = nullptr,
           std::string* xml = nullptr)
{
    char buffer[4096] = "";
    int code = CTimeStampCli::VerifyToken(data.data(), static_cast<int>(data.size()), token, time, signer,
                                          xml != nullptr ? buffer : nullptr, sizeof buffer);
    if (xml != nullptr)
        *xml = buffer;
    return code;
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(TimeStampRequest, Ripemd160RequestCarriesItsImprintAndANonce)
{
    const std::string data = "abc";
    int code = -1;
    // The sixth argument, certReq=true, asks the authority to include its certificate, and code
    // receives CreateTsRequest's status.
    Ptr<TS_REQ> request = Request(data, EVP_get_digestbyname("ripemd160"), nullptr, false, true, &code);
    ASSERT_EQ(code, 0);

    EXPECT_EQ(TS_REQ_get_version(request.get()), 1);
    TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(request.get());
    const ASN1_OBJECT* oid = nullptr;
    int parameterType = 0;
    X509_ALGOR_get0(&oid, &parameterType, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    // The imprint algorithm is compared in dotted form through Oid, and its parameter must be an
    // explicit ASN.1 NULL.
    EXPECT_EQ(Oid(oid), "1.3.36.3.2.1");
    EXPECT_EQ(parameterType, V_ASN1_NULL);
    // RIPEMD-160 digests are 20 bytes long; the expected imprint is computed independently with
    // EVP_Digest.
    Bytes expected(20);
    EVP_Digest(data.data(), data.size(), expected.data(), nullptr, EVP_get_digestbyname("ripemd160"), nullptr);
    EXPECT_EQ(Content(TS_MSG_IMPRINT_get_msg(imprint)), expected);

    // With no policy, the default certReq and no extensions, only the version, imprint and nonce
    // are set.
    EXPECT_EQ(TS_REQ_get_policy_id(request.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_cert_req(request.get()), 1);
    EXPECT_EQ(TS_REQ_get_ext_count(request.get()), 0);
    const ASN1_INTEGER* nonce = TS_REQ_get_nonce(request.get());
    ASSERT_NE(nonce, nullptr);
    // A nonce stored as 1 to 8 content bytes with a non-zero first byte is a minimal positive
    // integer of at most 64 bits.
    EXPECT_GE(ASN1_STRING_length(nonce), 1);
    EXPECT_LE(ASN1_STRING_length(nonce), 8);
    EXPECT_NE(ASN1_STRING_get0_data(nonce)[0], 0);
}

TEST(TimeStampRequest, NoncesAre64RandomBitsPositiveAndKeepTheirValueThroughDer)
{
    // A request's nonce has 64 random bits: 8 bytes but where its first ones happen to be 0.
    // One whose first byte has its high bit set gains a 00 byte in DER; the value must still
    // compare equal once the authority's token carries it back.
    int highBitSeen = 0;
    // Counts nonces that use all 8 bytes, which happens whenever the random top byte is non-zero.
    int fullLength = 0;
    for (int i = 0; i < 200; ++i) {
        Ptr<TS_REQ> request = Request("dati", EVP_sha256(), nullptr, false, true);
        ASSERT_NE(request, nullptr);
        // The nonce is duplicated so that the test owns a copy it can encode and hand to the
        // forge.
        Ptr<ASN1_INTEGER> nonce(ASN1_INTEGER_dup(TS_REQ_get_nonce(request.get())));
        ASSERT_NE(nonce, nullptr);
        ASSERT_EQ(ASN1_STRING_type(nonce.get()), V_ASN1_INTEGER);
        ASSERT_GE(ASN1_STRING_length(nonce.get()), 1);
        ASSERT_LE(ASN1_STRING_length(nonce.get()), 8);
        ASSERT_NE(ASN1_STRING_get0_data(nonce.get())[0], 0);
        fullLength += ASN1_STRING_length(nonce.get()) == 8 ? 1 : 0;

        unsigned char* der = nullptr;
        int derLength = i2d_ASN1_INTEGER(nonce.get(), &der);
        bool highBit = (ASN1_STRING_get0_data(nonce.get())[0] & 0x80) != 0;
        highBitSeen += highBit ? 1 : 0;
        // DER adds a tag byte and a one-byte short-form length, plus a 00 pad when the top bit is
        // set. For example, 8 content bytes starting 0x9A give 2 + 8 + 1 = 11 bytes.
        EXPECT_EQ(derLength, 2 + ASN1_STRING_length(nonce.get()) + (highBit ? 1 : 0));
        OPENSSL_free(der);

        // The nonce goes into a TSTInfo through the forge and comes back through CheckTsNonce, so
        // the comparison must hold whatever padding the encoding added.
        TokenRecipe recipe;
        recipe.nonce = Content(nonce.get());
        Ptr<TS_TST_INFO> info = MakeTstInfo(recipe);
        EXPECT_EQ(CheckTsNonce(info.get(), nonce.get()), 0);
    }
    // Over 200 random nonces, about half should have the high bit set, so a count of 0 would mean
    // the pad path was never tested.
    EXPECT_GT(highBitSeen, 0);
    // A byte of 0 in front comes once in 256 nonces.
    EXPECT_GT(fullLength, 150);
    // Never longer than 20 bytes, whatever is asked.
    EXPECT_LE(ASN1_STRING_length(Ptr<ASN1_INTEGER>(CreateNonce(8 * 64)).get()), 20);
}

TEST(TimeStampRequest, HexDigestMustHaveTheDigestsSize)
{
    // The reference digits are 64 uppercase hex characters for the 32-byte SHA-256 of "abc".
    // Lowercase and colon-separated forms of the same digits follow.
    const std::string digits = Hex(Sha256("abc"));
    std::string lower = digits;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(c));
    std::string colons;
    for (size_t i = 0; i < digits.size(); i += 2)
        colons += (i > 0 ? ":" : "") + digits.substr(i, 2);

    struct Case {
        std::string hex;
        const EVP_MD* md;
        int code;
    };
    // For SHA-256, only exactly 64 digits are accepted. 63, 65, 62 and 66 digits are refused, as
    // are a non-hex character, a colon that splits a byte pair, and an empty string. The digest's
    // size decides, so 64 digits fail for SHA-1 and the first 40 succeed.
    const Case cases[] = {
        {digits, EVP_sha256(), 0},
        {lower, EVP_sha256(), 0},
        {colons, EVP_sha256(), 0},
        {digits.substr(0, 63), EVP_sha256(), TSCLI_ERR_IMPRINT},
        {digits + "0", EVP_sha256(), TSCLI_ERR_IMPRINT},
        {digits.substr(0, 62), EVP_sha256(), TSCLI_ERR_IMPRINT},
        {digits + "00", EVP_sha256(), TSCLI_ERR_IMPRINT},
        {"G" + digits.substr(1), EVP_sha256(), TSCLI_ERR_IMPRINT},
        {digits.substr(0, 1) + ":" + digits.substr(1), EVP_sha256(), TSCLI_ERR_IMPRINT},
        {"", EVP_sha256(), TSCLI_ERR_IMPRINT},
        {digits, EVP_sha1(), TSCLI_ERR_IMPRINT},
        {digits.substr(0, 40), EVP_sha1(), 0},
    };
    for (const Case& c : cases) {
        Bytes imprint;
        EXPECT_EQ(RequestFromHex(c.hex.c_str(), c.md, &imprint), c.code) << c.hex;
        if (c.code == 0) {
            // The imprint decodes to the same bytes whatever the input's case or colons, so it
            // always re-encodes as the uppercase reference prefix: 2 × 20 = 40 digits for SHA-1,
            // 64 for SHA-256.
            EXPECT_EQ(Hex(imprint), digits.substr(0, 2 * EVP_MD_get_size(c.md))) << c.hex;
        }
    }
    TS_REQ* request = nullptr;
    // With neither a BIO nor a hex string there is nothing to hash: the imprint error is returned
    // and the out pointer stays null.
    EXPECT_EQ(CreateTsRequest(&request, nullptr, nullptr, EVP_sha256(), nullptr, false, true), TSCLI_ERR_IMPRINT);
    EXPECT_EQ(request, nullptr);
}

TEST(TimeStampRequest, PolicyNonceAndCertificateRequestAsAsked)
{
    int code = -1;
    // Arguments: a dotted policy, noNonce=true and certReq=false, so the request has a policy, no
    // nonce and no certificate request.
    Ptr<TS_REQ> dotted = Request("x", EVP_sha256(), "1.2.3.4.5.6", true, false, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(Oid(TS_REQ_get_policy_id(dotted.get())), "1.2.3.4.5.6");
    EXPECT_EQ(TS_REQ_get_nonce(dotted.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_cert_req(dotted.get()), 0);

    Ptr<TS_REQ> named = Request("x", EVP_sha256(), "anyPolicy", false, true, &code);
    ASSERT_EQ(code, 0);
    // A policy given by name is resolved to its OID, here the dotted form of anyPolicy.
    EXPECT_EQ(Oid(TS_REQ_get_policy_id(named.get())), "2.5.29.32.0");

    // Text that is neither an OID nor a known name fails the whole request, and no object is
    // returned.
    Ptr<TS_REQ> bad = Request("x", EVP_sha256(), "not a policy", false, true, &code);
    EXPECT_EQ(code, TSCLI_ERR_REQUEST);
    EXPECT_EQ(bad, nullptr);

    // No digest named: SHA-1.
    Ptr<TS_REQ> defaulted = Request("x", nullptr, nullptr, false, true, &code);
    ASSERT_EQ(code, 0);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(defaulted.get())));
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha1);
}

// ---------------------------------------------------------------------------------------------
// Token information as report text

TEST(TimeStampInfoText, XmlFragmentIsExact)
{
    // The serial 0xFF must print as "255 (0xff)", and the month uses the report's own
    // abbreviation. The element order is fixed, ending with ACCURACY.
    TokenRecipe recipe = SpecFor("abc");
    recipe.serial = {0xFF};
    recipe.accuracy = Accuracy{1, 500, 100};
    recipe.time = 1797237717;  // 2026-12-14 08:41:57 UTC
    Ptr<TS_TST_INFO> info = MakeTstInfo(recipe);
    EXPECT_EQ(Xml(info.get()),
              "<VERSIONE label=\"Versione\">1</VERSIONE>"
              "<POLICY label=\"Policy OID\">1.2.3.4.1</POLICY>"
              "<ALGORITHM label=\"Algor.Impronta\">sha256</ALGORITHM>"
              "<IMPRINT label=\"Impronta Messaggio\">BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"
              "</IMPRINT>"
              "<SERIAL label=\"Numero di serie\">255 (0xff)</SERIAL>"
              "<TIME label=\"Time Stamp\">Dic 14 08:41:57 2026 GMT</TIME>"
              "<ACCURACY label=\"Accuratezza\">1 secondi,500 millesecondi,100 microsecondi</ACCURACY>");
}

TEST(TimeStampInfoText, SerialAlgorithmAndAccuracyForms)
{
    struct Case {
        std::function<void(TokenRecipe&)> change;
        const char* element;
        std::string expected;
    };
    // Serials that fit a long print in decimal with hex in brackets, with a sign for negative
    // ones. The 16-byte serial falls back to colon-separated lowercase hex with a trailing space,
    // marked "(Negative)" when negative. An OID with no known digest name reads "Sconosciuta". In
    // Accuracy, -1 leaves a part out, and each absent part gets its own text.
    const Case cases[] = {
        {[](TokenRecipe& s) { s.serial = {0x80, 0x00, 0x00, 0x00}; }, "SERIAL",
         "<SERIAL label=\"Numero di serie\">2147483648 (0x80000000)</SERIAL>"},
        {[](TokenRecipe& s) { s.serial = {0x05}, s.negativeSerial = true; }, "SERIAL",
         "<SERIAL label=\"Numero di serie\">-5 (-0x5)</SERIAL>"},
        {[](TokenRecipe& s) { s.serial = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}; }, "SERIAL",
         "<SERIAL label=\"Numero di serie\">01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10 </SERIAL>"},
        {[](TokenRecipe& s) { s.serial = {0xAB, 0, 0, 0, 1}, s.negativeSerial = true; }, "SERIAL",
         "<SERIAL label=\"Numero di serie\">(Negative)ab:00:00:00:01 </SERIAL>"},
        {[](TokenRecipe& s) { s.imprintAlgorithm = "1.2.3.4.99"; }, "ALGORITHM",
         "<ALGORITHM label=\"Algor.Impronta\">Sconosciuta</ALGORITHM>"},
        {[](TokenRecipe& s) { s.imprintAlgorithm = "ripemd160"; }, "ALGORITHM",
         "<ALGORITHM label=\"Algor.Impronta\">ripemd160</ALGORITHM>"},
        {[](TokenRecipe&) {}, "ACCURACY", "<ACCURACY label=\"Accuratezza\">Non specificata</ACCURACY>"},
        {[](TokenRecipe& s) { s.accuracy = Accuracy{1, -1, -1}; }, "ACCURACY",
         "<ACCURACY label=\"Accuratezza\">1 secondi,millisecondi non specificati,microsecondi non "
         "specificati</ACCURACY>"},
        {[](TokenRecipe& s) { s.accuracy = Accuracy{-1, 20, -1}; }, "ACCURACY",
         "<ACCURACY label=\"Accuratezza\">secondi non specificati,20 millesecondi,microsecondi non "
         "specificati</ACCURACY>"},
        {[](TokenRecipe& s) { s.accuracy = Accuracy{-1, -1, 7}; }, "ACCURACY",
         "<ACCURACY label=\"Accuratezza\">secondi non specificati,millisecondi non specificati,7 "
         "microsecondi</ACCURACY>"},
        {[](TokenRecipe& s) { s.version = 2; }, "VERSIONE", "<VERSIONE label=\"Versione\">2</VERSIONE>"},
    };
    for (const Case& c : cases) {
        TokenRecipe recipe = SpecFor("abc");
        // Each case starts from a fresh recipe, so changes never build up from one case to the
        // next.
        c.change(recipe);
        Ptr<TS_TST_INFO> info = MakeTstInfo(recipe);
        std::string xml = Xml(info.get());
        EXPECT_EQ(Element(xml, c.element), c.expected);
        // The fragment always ends with the accuracy element.
        EXPECT_TRUE(xml.ends_with("</ACCURACY>")) << xml;
    }

    // An empty TSTInfo: no algorithm, no time.
    Ptr<TS_TST_INFO> bare(TS_TST_INFO_new());
    std::string xml = Xml(bare.get());
    EXPECT_EQ(Element(xml, "ALGORITHM"), "<ALGORITHM label=\"Algor.Impronta\">Sconosciuta</ALGORITHM>");
    EXPECT_EQ(Element(xml, "TIME"), "<TIME label=\"Time Stamp\">Valore errato</TIME>");
}

TEST(TimeStampInfoText, TextIsCutToTheBuffer)
{
    TokenRecipe recipe = SpecFor("abc");
    recipe.accuracy = Accuracy{1, 500, 100};
    Ptr<TS_TST_INFO> info = MakeTstInfo(recipe);
    const std::string whole = Xml(info.get());
    // The sizes cover only the terminator (1), cuts inside an element (30, 41, 42), one character
    // short (whole.size()) and an exact fit (whole.size() + 1).
    for (int size : {1, 2, 30, 41, 42, static_cast<int>(whole.size()), static_cast<int>(whole.size()) + 1}) {
        // Eight '#' guard bytes past the stated size show that nothing is written beyond it.
        std::string buffer(static_cast<size_t>(size) + 8, '#');
        // A cut is not an error: the call still returns 1.
        EXPECT_EQ(TsInfoToXml(buffer.data(), size, info.get()), 1);
        // At most size - 1 characters followed by a terminator. For example, size 1 gives "" and
        // size 42 gives the first 41 characters.
        EXPECT_EQ(std::string(buffer.c_str()), whole.substr(0, static_cast<size_t>(size) - 1)) << size;
        EXPECT_EQ(buffer.substr(static_cast<size_t>(size)), std::string(8, '#')) << size;
    }
    char small[20];
    // A null accuracy is written as the "seconds not specified" text, cut to 19 characters plus
    // the terminator in a 20-byte buffer.
    AccuracyToText(small, sizeof small, nullptr);
    EXPECT_STREQ(small, "secondi non specifi");
    char buffer[16] = "untouched";
    // A null TSTInfo returns 0 but still leaves an empty string where the buffer held text.
    EXPECT_EQ(TsInfoToXml(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

// ---------------------------------------------------------------------------------------------
// Tokens against their data

TEST(TimeStampToken, VerifiesAgainstItsData)
{
    // The CR LF ending is part of the hashed bytes, so the data must reach the digest unchanged.
    const std::string data = "documento da marcare\r\n";
    TokenRecipe recipe = SpecFor(data);
    recipe.accuracy = Accuracy{1, 500, 100};
    Ptr<PKCS7> token = MakeToken(recipe);
    ASSERT_TRUE(CTimeStampCli::IsTimeStampToken(token.get()));

    X509* signer = nullptr;
    int64_t time = 0;
    std::string xml;
    // On success, the signer is the token's certificate, the time is the recipe's, and the report
    // equals TsInfoToXml over a TSTInfo made from the same recipe.
    ASSERT_EQ(Verify(data, token.get(), &signer, &time, &xml), 0);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(X509_cmp(signer, TsaCert()), 0);
    // VerifyToken hands the signer to the caller, who frees it.
    X509_free(signer);
    EXPECT_EQ(time, recipe.time);
    EXPECT_EQ(xml, Xml(MakeTstInfo(recipe).get()));
}

TEST(TimeStampToken, FaultsGiveTheirCodes)
{
    const std::string data = "dati firmati";
    struct Case {
        const char* name;
        std::function<void(TokenRecipe&)> change;
        int code;
    };
    // The checks cover: the imprint and TSTInfo version; the authority name, matched by subject or
    // alternative DNS name or absent; the certificate count and signer count; the signature and
    // content digest; the signer certificate's usage; the signing-certificate attribute; the
    // imprint digest; detached content; and dating against the clock and the certificate's
    // validity. The 4-minute skew passes while 30 days fails, and 2 days back falls before a
    // certificate valid from yesterday.
    const Case cases[] = {
        {"imprint of other data", [](TokenRecipe& s) { s.hashed = Sha256("altri dati"); }, TSCLI_ERR_IMPRINT_MISMATCH},
        {"TSTInfo version 2", [](TokenRecipe& s) { s.version = 2; }, TSCLI_ERR_TSTINFO_VERSION},
        {"authority named by another directory name",
         [](TokenRecipe& s) { s.tsa = TsaName::OtherDirectoryName; }, TSCLI_ERR_TSA_NAME},
        {"authority named by its alternative name", [](TokenRecipe& s) { s.tsa = TsaName::AltNameDns; }, 0},
        {"authority named by a foreign DNS name", [](TokenRecipe& s) { s.tsa = TsaName::OtherDns; }, TSCLI_ERR_TSA_NAME},
        {"no authority name", [](TokenRecipe& s) { s.tsa = TsaName::None; }, 0},
        {"no certificate", [](TokenRecipe& s) { s.includeCertificate = false; }, TSCLI_ERR_SIGNER_COUNT},
        {"two signers", [](TokenRecipe& s) { s.secondSigner = true; }, TSCLI_ERR_SIGNER_COUNT},
        {"signature altered", [](TokenRecipe& s) { s.tamper = Tamper::Signature; }, TSCLI_ERR_SIGNATURE},
        {"content altered after signing", [](TokenRecipe& s) { s.tamper = Tamper::Content; },
         TSCLI_ERR_MESSAGE_DIGEST},
        // Without signed attributes there is no signing-certificate attribute either.
        {"signature without signed attributes", [](TokenRecipe& s) { s.signedAttributes = false; },
         TSCLI_ERR_TSA_SIGNING_CERT},
        // The signer is an authority's certificate, named by the signing-certificate attribute.
        {"signer without extendedKeyUsage", [](TokenRecipe& s) { s.signerKind = "signer", s.tsa = TsaName::None; },
         TSCLI_ERR_TSA_USAGE},
        {"signer with timeStamping not critical", [](TokenRecipe& s) { s.signerKind = "tsa-lax"; },
         TSCLI_ERR_TSA_USAGE},
        // Its keyUsage, where it has one, allows digitalSignature or nonRepudiation and nothing
        // else, and it is no certificate authority's.
        {"signer whose keyUsage is keyEncipherment", [](TokenRecipe& s) { s.signerKind = "tsa-encipher"; },
         TSCLI_ERR_TSA_USAGE},
        {"signer whose keyUsage is keyCertSign", [](TokenRecipe& s) { s.signerKind = "tsa-certsign"; },
         TSCLI_ERR_TSA_USAGE},
        {"signer whose keyUsage adds keyEncipherment", [](TokenRecipe& s) { s.signerKind = "tsa-mixed"; },
         TSCLI_ERR_TSA_USAGE},
        {"signer that is a CA", [](TokenRecipe& s) { s.signerKind = "tsa-ca"; }, TSCLI_ERR_TSA_USAGE},
        {"signer that is a CA by its Netscape types alone", [](TokenRecipe& s) { s.signerKind = "tsa-netscape-ca"; },
         TSCLI_ERR_TSA_USAGE},
        {"signer without keyUsage and basicConstraints", [](TokenRecipe& s) { s.signerKind = "tsa-bare"; }, 0},
        {"no signing-certificate attribute", [](TokenRecipe& s) { s.signingCert = SigningCert::None; },
         TSCLI_ERR_TSA_SIGNING_CERT},
        {"signing-certificate attribute naming the CA", [](TokenRecipe& s) { s.signingCert = SigningCert::Other; },
         TSCLI_ERR_TSA_SIGNING_CERT},
        {"imprint algorithm without a digest", [](TokenRecipe& s) { s.imprintAlgorithm = "1.2.3.4.99"; },
         TSCLI_ERR_TOKEN_DIGEST},
        {"detached content", [](TokenRecipe& s) { s.detached = true; }, TSCLI_ERR_NO_TSTINFO},
        // A kept token may be old; none is dated ahead of this clock or outside its authority's
        // certificate (valid from yesterday on).
        {"12 hours back", [](TokenRecipe& s) { s.time -= 12 * 3600; }, 0},
        {"4 minutes ahead", [](TokenRecipe& s) { s.time += 240; }, 0},
        {"30 days ahead", [](TokenRecipe& s) { s.time += 30 * 86400; }, TSCLI_ERR_CLOCK},
        {"before the authority's certificate", [](TokenRecipe& s) { s.time -= 2 * 86400; },
         TSCLI_ERR_OUTSIDE_VALIDITY},
    };
    for (const Case& c : cases) {
        TokenRecipe recipe = SpecFor(data);
        c.change(recipe);
        Ptr<PKCS7> token = MakeToken(recipe);
        // Through its DER, as a token arrives.
        Bytes der = Der(token.get());
        const unsigned char* in = der.data();
        Ptr<PKCS7> decoded(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
        ASSERT_NE(decoded, nullptr) << c.name;
        // The signer starts at a non-null marker, so the test can see whether failures overwrite
        // it with null.
        X509* signer = reinterpret_cast<X509*>(1);
        EXPECT_EQ(Verify(data, decoded.get(), &signer), c.code) << c.name;
        // A soundly signed token with a wrong date or signer still names that signer: the one
        // certificate it carries.
        if (c.code == 0 || c.code == TSCLI_ERR_CLOCK || c.code == TSCLI_ERR_OUTSIDE_VALIDITY ||
            c.code == TSCLI_ERR_TSA_USAGE || c.code == TSCLI_ERR_TSA_SIGNING_CERT) {
            ASSERT_NE(signer, nullptr) << c.name;
            // The signer returned must be the first certificate in the decoded token's own
            // certificate set.
            EXPECT_EQ(X509_cmp(signer, sk_X509_value(decoded->d.sign->cert, 0)), 0) << c.name;
            X509_free(signer);
        } else {
            EXPECT_EQ(signer, nullptr) << c.name;
        }
    }

    // The reply check itself sees the detached content.
    TokenRecipe detached = SpecFor(data);
    detached.detached = true;
    Ptr<PKCS7> token = MakeToken(detached);
    Ptr<TS_TST_INFO> info = MakeTstInfo(detached);
    // Given a token directly, with no response, no nonce and no signer out, CheckTsResponse
    // reports detached content with its own code, where VerifyToken reports no TSTInfo.
    EXPECT_EQ(CheckTsResponse(nullptr, token.get(), nullptr, TS_TST_INFO_get_msg_imprint(info.get()), nullptr),
              TSCLI_ERR_DETACHED);
}

// The token's content read to its end through the chain PKCS7_dataInit gives, as the check needs.
BIO* ReadThrough(PKCS7* token, Bytes* content = nullptr)
{
    // PKCS7_dataInit chains digest BIOs in front of the content, and reading the content to its
    // end brings each digest to its final state for the signer-info check. The caller owns the
    // returned chain and frees it with BIO_free_all, and it is null if the chain could not be set
    // up.
    BIO* chain = PKCS7_dataInit(token, nullptr);
    unsigned char block[4096];
    int n;
    while (chain != nullptr && (n = BIO_read(chain, block, sizeof block)) > 0)
        if (content != nullptr)
            content->insert(content->end(), block, block + n);
    return chain;
}

TEST(TimeStampToken, SignatureOverContentThenAttributesIsAcceptedToo)
{
    // Some old authorities signed the content's digest state continued with the attributes.
    Ptr<PKCS7> token = MakeToken(SpecFor("marca alla vecchia maniera"));
    // The forge's tokens carry one signer, so index 0 is the signer under test.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0);
    Bytes content;
    BIO_free_all(ReadThrough(token.get(), &content));
    unsigned char* attributes = nullptr;
    // The signed attributes are encoded as the DER SET that signature checks use, and the buffer
    // is freed at the end of the test.
    int attributesLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(PKCS7_get_signed_attributes(si)), &attributes,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    ASSERT_GT(attributesLength, 0);
    // Signs SHA-256 over the given bytes followed by the attributes with the authority's key, and
    // puts the result in place of the signer info's signature.
    auto signOver = [&](const Bytes& first) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char signature[1024];
        unsigned int length = 0;
        EXPECT_EQ(EVP_SignInit_ex(ctx, EVP_sha256(), nullptr), 1);
        EVP_SignUpdate(ctx, first.data(), first.size());
        EVP_SignUpdate(ctx, attributes, static_cast<size_t>(attributesLength));
        EXPECT_EQ(EVP_SignFinal(ctx, signature, &length, TsaKey()), 1);
        EVP_MD_CTX_free(ctx);
        ASN1_STRING_set(si->enc_digest, signature, static_cast<int>(length));
    };
    // Signed over the token's real content followed by the attributes, the signature is accepted
    // alongside the normal form.
    signOver(content);
    EXPECT_EQ(VerifyTokenSignature(token.get(), nullptr), 0);
    // Either way the signature must be over this content.
    signOver(Bytes{'a', 'l', 't', 'r', 'o'});
    EXPECT_EQ(VerifyTokenSignature(token.get(), nullptr), TSCLI_ERR_SIGNATURE);
    OPENSSL_free(attributes);
}

// The checks here receive a content chain that has already been read, a token, a signer info and a
// certificate, so each fault can be fed to VerifyTokenSignerInfo on its own.
TEST(TimeStampToken, SignerInfoChecksGiveTheirCodes)
{
    Ptr<PKCS7> token = MakeToken(SpecFor("dati"));
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0);
    BIO* content = ReadThrough(token.get());
    ASSERT_NE(content, nullptr);
    // The chain has been read to its end, so its digest matches the content.
    EXPECT_EQ(VerifyTokenSignerInfo(content, token.get(), si, TsaCert()), 0);

    Ptr<PKCS7> enveloped(PKCS7_new());
    PKCS7_set_type(enveloped.get(), NID_pkcs7_enveloped);
    // Only a signed token is accepted, even when the signer info and chain are sound.
    EXPECT_EQ(VerifyTokenSignerInfo(content, enveloped.get(), si, TsaCert()), TSCLI_ERR_SIGNATURE_TYPE);

    // A digest in the chain that was never started has no state to go on from.
    BIO* unstarted = BIO_new(BIO_f_md());
    EXPECT_EQ(VerifyTokenSignerInfo(unstarted, token.get(), si, TsaCert()), TSCLI_ERR_DIGEST_STATE);
    BIO_free(unstarted);

    // The signer's certificate without a key to verify with.
    Ptr<X509> keyless(X509_new());
    // The certificate has the right subject but no public key, so verification must stop with the
    // key error rather than crash.
    X509_set_subject_name(keyless.get(), X509_get_subject_name(TsaCert()));
    EXPECT_EQ(VerifyTokenSignerInfo(content, token.get(), si, keyless.get()), TSCLI_ERR_SIGNER_KEY);
    // The same read chain serves all the calls above, so it is freed only after the last one.
    BIO_free_all(content);
}

TEST(TimeStampToken, NonceIsComparedByValue)
{
    const std::string data = "con nonce";
    // 0x80... needs a 00 byte in front in DER; the request's INTEGER has none.
    const Bytes nonceBytes = {0x80, 0x00, 0x00, 0x01};
    // The request's INTEGER is built from the raw bytes as given, unpadded.
    Ptr<ASN1_INTEGER> requestNonce = Integer(nonceBytes);
    struct Case {
        const char* name;
        std::optional<Bytes> tokenNonce;
        int code;
    };
    // A missing nonce is a mismatch, just like a different value, because the request asked for
    // one.
    const Case cases[] = {
        {"same value", nonceBytes, 0},
        {"other value", Bytes{0x80, 0x00, 0x00, 0x02}, TSCLI_ERR_NONCE_MISMATCH},
        {"no nonce", std::nullopt, TSCLI_ERR_NONCE_MISMATCH},
    };
    for (const Case& c : cases) {
        TokenRecipe recipe = SpecFor(data);
        recipe.nonce = c.tokenNonce;
        // The reply is made and decoded from DER, as a received reply would be.
        Bytes reply = MakeReply(TS_STATUS_GRANTED, MakeToken(recipe).get());
        const unsigned char* in = reply.data();
        Ptr<TS_RESP> response(d2i_TS_RESP(nullptr, &in, static_cast<long>(reply.size())));
        ASSERT_NE(response, nullptr) << c.name;
        Ptr<TS_TST_INFO> info = MakeTstInfo(recipe);
        // The token is taken from the response (the token argument is null), and no signer is
        // asked for.
        EXPECT_EQ(CheckTsResponse(response.get(), nullptr, requestNonce.get(),
                                  TS_TST_INFO_get_msg_imprint(info.get()), nullptr),
                  c.code)
            << c.name;
    }
}

TEST(TimeStampToken, OnlyOneSignerOverTstInfoMakesAToken)
{
    // A forge token is the reference case that passes.
    EXPECT_TRUE(CTimeStampCli::IsTimeStampToken(MakeToken(SpecFor("x")).get()));

    TokenRecipe dataType = SpecFor("x");
    // A content-type attribute naming plain data instead of TSTInfo makes it no token, as do two
    // signers, missing signed attributes, ordinary signed data and a null pointer.
    dataType.contentTypeAttribute = NID_pkcs7_data;
    EXPECT_FALSE(CTimeStampCli::IsTimeStampToken(MakeToken(dataType).get()));
    TokenRecipe twoSigners = SpecFor("x");
    twoSigners.secondSigner = true;
    EXPECT_FALSE(CTimeStampCli::IsTimeStampToken(MakeToken(twoSigners).get()));
    TokenRecipe noAttributes = SpecFor("x");
    noAttributes.signedAttributes = false;
    EXPECT_FALSE(CTimeStampCli::IsTimeStampToken(MakeToken(noAttributes).get()));
    EXPECT_FALSE(CTimeStampCli::IsTimeStampToken(MakeSignedData("x").get()));
    EXPECT_FALSE(CTimeStampCli::IsTimeStampToken(nullptr));
}

TEST(TimeStampToken, WhatIsNoTokenIsReportedNotCrashedOn)
{
    Ptr<PKCS7> signedDocument = MakeSignedData("un documento firmato");
    // Signed data over a document and a null token both give the no-TSTInfo code rather than a
    // crash.
    EXPECT_EQ(Verify("un documento firmato", signedDocument.get()), TSCLI_ERR_NO_TSTINFO);
    EXPECT_EQ(Verify("x", nullptr), TSCLI_ERR_NO_TSTINFO);

    Ptr<TS_TST_INFO> info = MakeTstInfo(SpecFor("x"));
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    // With neither a response nor a token, the check has nothing to look at.
    EXPECT_EQ(CheckTsResponse(nullptr, nullptr, nullptr, imprint, nullptr), TSCLI_ERR_NO_TOKEN);
    Ptr<PKCS7> plain(PKCS7_new());
    PKCS7_set_type(plain.get(), NID_pkcs7_data);
    // The data type is refused before any signature work.
    EXPECT_EQ(CheckTsResponse(nullptr, plain.get(), nullptr, imprint, nullptr), TSCLI_ERR_NOT_SIGNED);
    // Signed data over a document passes the signature check but holds no TSTInfo.
    EXPECT_EQ(CheckTsResponse(nullptr, signedDocument.get(), nullptr, imprint, nullptr), TSCLI_ERR_NO_TSTINFO);
}

TEST(TimeStampToken, FileDataIsReadAsBytes)
{
    const std::string data = "riga uno\r\nriga due\r\n\x1a\x00 fine";
    const std::string bytes(data.data(), data.size());
    TempDir dir;
    const std::string path = dir / "documento.txt";
    // The file is written in binary mode, so its bytes match the hashed string exactly.
    std::ofstream(path, std::ios::binary) << bytes;
    Ptr<PKCS7> token = MakeToken(SpecFor(bytes));

    // A length of 0 or -1 makes VerifyToken read its first argument as a file path; both give
    // success here.
    EXPECT_EQ(CTimeStampCli::VerifyToken(path.c_str(), 0, token.get(), nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(CTimeStampCli::VerifyToken(path.c_str(), -1, token.get(), nullptr, nullptr, nullptr, 0), 0);
    const std::string missing = dir / "mancante.txt";
    // A missing file yields VerifyToken's open-data code.
    EXPECT_EQ(CTimeStampCli::VerifyToken(missing.c_str(), 0, token.get(), nullptr, nullptr, nullptr, 0),
              TSCLI_ERR_OPEN_DATA);
}

// ---------------------------------------------------------------------------------------------
// Queries against the loopback authority

class TimeStampQuery : public ::testing::Test {
protected:
    // One peer, built on the shared test PKI, serves the whole suite and is destroyed after the
    // last test.
    static void SetUpTestSuite() { peer_ = std::make_unique<TsaPeer>(SharedTestPki()); }
    static void TearDownTestSuite() { peer_.reset(); }
    // Each test starts with the peer serving real time stamps, whatever reply an earlier test had
    // switched it to.
    void SetUp() override { peer_->ServeTimeStamps(); }

    static TsaPeer& Peer() { return *peer_; }

    // Each call uses a fresh client and always sets certReq. The timeout is changed only when
    // positive. The raw token pointer is passed only when the caller wants the token, and it is
    // then handed to the Ptr that owns it.
    static int Query(const std::string& data, int digestKind = 0, bool noNonce = false, Ptr<PKCS7>* token = nullptr,
                     X509** signer = nullptr, const char* policy = nullptr, int timeoutMs = 0)
    {
        CTimeStampCli client;
        if (timeoutMs > 0)
            client.SetTimeout(timeoutMs);
        PKCS7* raw = nullptr;
        int code = client.QuerySocket(Peer().TcpAddress().c_str(), data.data(), static_cast<int>(data.size()),
                                      digestKind, policy, noNonce, true, token != nullptr ? &raw : nullptr, signer);
        if (token != nullptr)
            token->reset(raw);
        return code;
    }

private:
    static std::unique_ptr<TsaPeer> peer_;
};

std::unique_ptr<TsaPeer> TimeStampQuery::peer_;

TEST_F(TimeStampQuery, TokensFromARealAuthorityVerifyAgainstTheirData)
{
    const std::string data = "contratto di fornitura";
    struct Case {
        int kind;
        const char* algorithm;
    };
    // Digest kind 0 and the unlisted kind 7 both produce SHA-256 imprints, while the named kinds
    // produce SHA-1 and RIPEMD-160.
    for (const Case& c : {Case{0, "sha256"}, Case{TSCLI_DIGEST_SHA1, "sha1"}, Case{TSCLI_DIGEST_RIPEMD160, "ripemd160"},
                          Case{7, "sha256"}}) {
        Ptr<PKCS7> token;
        X509* signer = nullptr;
        ASSERT_EQ(Query(data, c.kind, false, &token, &signer), 0) << c.algorithm;
        ASSERT_NE(token, nullptr);
        ASSERT_NE(signer, nullptr);
        EXPECT_EQ(X509_cmp(signer, TsaCert()), 0);
        X509_free(signer);
        EXPECT_TRUE(CTimeStampCli::IsTimeStampToken(token.get()));

        std::string xml;
        int64_t time = 0;
        EXPECT_EQ(Verify(data, token.get(), nullptr, &time, &xml), 0) << c.algorithm;
        EXPECT_EQ(Element(xml, "ALGORITHM"), "<ALGORITHM label=\"Algor.Impronta\">" + std::string(c.algorithm) +
                                                  "</ALGORITHM>");
        EXPECT_EQ(Element(xml, "POLICY"), "<POLICY label=\"Policy OID\">1.2.3.4.1</POLICY>");
        EXPECT_EQ(Element(xml, "ACCURACY"),
                  "<ACCURACY label=\"Accuratezza\">1 secondi,500 millesecondi,100 microsecondi</ACCURACY>");
        // A real authority stamps the current time, so a window of 300 seconds around this clock
        // allows for slow runs.
        EXPECT_NEAR(static_cast<double>(time), static_cast<double>(::time(nullptr)), 300);
        // One extra byte of data is enough to break the imprint.
        EXPECT_EQ(Verify(data + ".", token.get()), TSCLI_ERR_IMPRINT_MISMATCH);
    }
}

TEST_F(TimeStampQuery, FileAndReadyDigestAndPolicy)
{
    const std::string data = "fattura 2026/17";
    TempDir dir;
    const std::string path = dir / "fattura.xml";
    std::ofstream(path, std::ios::binary) << data;

    CTimeStampCli client;
    PKCS7* token = nullptr;
    // A length of 0 makes the client read the data from the named file. The policy asked for
    // appears in the token's report.
    ASSERT_EQ(client.QuerySocket(Peer().TcpAddress().c_str(), path.c_str(), 0, 0, "1.2.3.4.5.6", false, true, &token,
                                 nullptr),
              0);
    std::string xml;
    EXPECT_EQ(Verify(data, token, nullptr, nullptr, &xml), 0);
    EXPECT_EQ(Element(xml, "POLICY"), "<POLICY label=\"Policy OID\">1.2.3.4.5.6</POLICY>");
    PKCS7_free(token);

    const std::string hex = Hex(Sha256(data));
    // TSCLI_DATA_HEX_DIGEST in place of a length passes a ready digest as hex, and its token
    // verifies against the original data.
    ASSERT_EQ(client.QuerySocket(Peer().TcpAddress().c_str(), hex.c_str(), TSCLI_DATA_HEX_DIGEST, 0, nullptr, true,
                                 true, &token, nullptr),
              0);
    EXPECT_EQ(Verify(data, token), 0);
    PKCS7_free(token);

    const std::string shortHex = hex.substr(0, 63);
    EXPECT_EQ(client.QuerySocket(Peer().TcpAddress().c_str(), shortHex.c_str(), TSCLI_DATA_HEX_DIGEST, 0, nullptr,
                                 true, true, nullptr, nullptr),
              TSCLI_ERR_IMPRINT);
    const std::string missing = dir / "mancante.xml";
    // A missing file fails here as a data-source error, unlike VerifyToken's open-data code.
    EXPECT_EQ(client.QuerySocket(Peer().TcpAddress().c_str(), missing.c_str(), 0, 0, nullptr, true, true, nullptr,
                                 nullptr),
              TSCLI_ERR_DATA_SOURCE);
    // An unparsable policy fails while the request is being built.
    EXPECT_EQ(client.QuerySocket(Peer().TcpAddress().c_str(), data.data(), static_cast<int>(data.size()), 0,
                                 "non una policy", true, true, nullptr, nullptr),
              TSCLI_ERR_REQUEST);
}

TEST_F(TimeStampQuery, RequestGoesOutInTheRfc3161Framing)
{
    // SHA-1, no nonce, no certificate request: a 40-byte request.
    CTimeStampCli client;
    const std::string data = "quaranta";
    // The arguments are the SHA-1 kind, noNonce=true and certReq=false.
    int code = client.QuerySocket(Peer().TcpAddress().c_str(), data.data(), static_cast<int>(data.size()),
                                  TSCLI_DIGEST_SHA1, nullptr, true, false, nullptr, nullptr);
    // Without certReq the token carries no certificate, and the client has no other source for
    // the signer's: the token cannot be checked.
    EXPECT_EQ(code, TSCLI_ERR_SIGNER_COUNT);

    Bytes sent = Peer().LastRequest();
    // The framing is a 4-byte big-endian length, then a flag byte, then the DER request. The
    // length counts the flag as well: 41 = 1 + 40, and 4 + 41 = 45 bytes in all.
    ASSERT_EQ(sent.size(), 45u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), (Bytes{0, 0, 0, 41, TSA_MSG_QUERY}));
    const unsigned char* in = sent.data() + 5;
    Ptr<TS_REQ> request(d2i_TS_REQ(nullptr, &in, 40));
    ASSERT_NE(request, nullptr);
    // A SHA-1 imprint is 20 bytes.
    EXPECT_EQ(Content(TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(request.get()))).size(), 20u);
}

TEST_F(TimeStampQuery, HttpFrontServesTokensTheClientAccepts)
{
    const std::string data = "via http";
    Ptr<TS_REQ> request = Request(data, EVP_sha256());
    ASSERT_NE(request, nullptr);
    long status = 0;
    // The peer's HTTP front accepts the DER request at any path under its URL when the content
    // type is application/timestamp-query.
    Bytes reply = HttpPost(Peer().HttpUrl() + "tsa/any/path", "application/timestamp-query", Der(request.get()), &status);
    ASSERT_EQ(status, 200);
    const unsigned char* in = reply.data();
    Ptr<TS_RESP> response(d2i_TS_RESP(nullptr, &in, static_cast<long>(reply.size())));
    ASSERT_NE(response, nullptr);
    X509* signer = nullptr;
    // The HTTP reply passes the same response check as the socket path, using the request's own
    // nonce and imprint.
    ASSERT_EQ(CheckTsResponse(response.get(), nullptr, TS_REQ_get_nonce(request.get()),
                              TS_REQ_get_msg_imprint(request.get()), &signer),
              0);
    EXPECT_EQ(X509_cmp(signer, TsaCert()), 0);
    X509_free(signer);
    EXPECT_EQ(Verify(data, TS_RESP_get_token(response.get())), 0);
    // The peer records the request body it received, which must be the exact DER that was posted.
    EXPECT_EQ(Peer().LastRequest(), Der(request.get()));

    // Any other content type is refused with HTTP 415.
    HttpPost(Peer().HttpUrl(), "application/octet-stream", Der(request.get()), &status);
    EXPECT_EQ(status, 415);
}

TEST_F(TimeStampQuery, CraftedRepliesGiveTheirCodes)
{
    const std::string data = "dati della prova";
    // Builds a token over this test's data with one recipe change.
    auto token = [&](std::function<void(TokenRecipe&)> change) {
        TokenRecipe recipe = SpecFor(data);
        change(recipe);
        return MakeToken(recipe);
    };
    Ptr<PKCS7> good = token([](TokenRecipe&) {});
    const Bytes goodReply = MakeReply(TS_STATUS_GRANTED, good.get());

    struct Case {
        const char* name;
        std::function<void()> serve;
        bool noNonce;
        int code;
    };
    TsaPeer& peer = Peer();
    // Serves a granted reply with the token the change makes.
    auto granted = [&](std::function<void(TokenRecipe&)> change) {
        // The closure captures the peer and the token builder by reference and the change by
        // value, so the token is made only when the case is served.
        return [&peer, &token, change] { peer.ServeReply(MakeReply(TS_STATUS_GRANTED, token(change).get())); };
    };
    // Framing faults (an error flag, an unknown flag, lengths of 0, too large or longer than the
    // data, early close) end in flag or receive codes. Bodies that do not decode as responses give
    // the not-a-response code, and refusals give the status code. The remaining cases are
    // well-formed tokens that fail one check. noNonce false asks for a nonce, so only those cases
    // can fail on it.
    const Case cases[] = {
        {"errorMsgRep", [&] { peer.ServeReply(Bytes{'n', 'o'}, TSA_MSG_ERROR_REPLY); }, true, TSCLI_ERR_ERROR_MESSAGE},
        {"flag 3", [&] { peer.ServeReply(goodReply, 3); }, true, TSCLI_ERR_REPLY_FLAG},
        {"length field 0", [&] { peer.ServeRaw(Bytes{0, 0, 0, 0, 5}); }, true, TSCLI_ERR_RECEIVE},
        {"length field beyond any reply", [&] { peer.ServeRaw(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 5, 0x30, 0x00}); }, true,
         TSCLI_ERR_RECEIVE},
        {"reply shorter than its length", [&] { peer.ServeRaw(Bytes{0, 0, 0, 100, 5, 0x30, 0x62, 0x30}); }, true,
         TSCLI_ERR_RECEIVE},
        {"connection closed at once", [&] { peer.ServeRaw(Bytes{}); }, true, TSCLI_ERR_RECEIVE},
        {"half a header", [&] { peer.ServeRaw(Bytes{0, 0}); }, true, TSCLI_ERR_RECEIVE},
        {"garbage body", [&] { peer.ServeReply(Bytes{'<', 'h', 't', 'm', 'l', '>'}); }, true,
         TSCLI_ERR_NOT_A_RESPONSE},
        {"empty body", [&] { peer.ServeReply(Bytes{}); }, true, TSCLI_ERR_NOT_A_RESPONSE},
        {"rejection", [&] { peer.ServeReply(MakeReply(TS_STATUS_REJECTION, nullptr)); }, true, TSCLI_ERR_STATUS},
        {"waiting", [&] { peer.ServeReply(MakeReply(TS_STATUS_WAITING, nullptr)); }, true, TSCLI_ERR_STATUS},
        // OpenSSL's decoder refuses a granted reply without a token and a refusal with one.
        {"granted without token", [&] { peer.ServeReply(MakeReply(TS_STATUS_GRANTED, nullptr)); }, true,
         TSCLI_ERR_NOT_A_RESPONSE},
        {"rejection with token", [&] { peer.ServeReply(MakeReply(TS_STATUS_REJECTION, good.get())); }, true,
         TSCLI_ERR_NOT_A_RESPONSE},
        {"token over other data",
         [&] { peer.ServeReply(MakeReply(TS_STATUS_GRANTED, token([](TokenRecipe& s) { s.hashed = Sha256("x"); }).get())); },
         true, TSCLI_ERR_IMPRINT_MISMATCH},
        {"the request's bytes named as a SHA-512/256 digest",
         granted([](TokenRecipe& s) { s.imprintAlgorithm = "sha512-256"; }),
         true, TSCLI_ERR_IMPRINT_MISMATCH},
        {"the request's bytes named as a SHA3-256 digest",
         granted([](TokenRecipe& s) { s.imprintAlgorithm = "sha3-256"; }),
         true, TSCLI_ERR_IMPRINT_MISMATCH},
        {"nonce asked, none returned", [&] { peer.ServeReply(goodReply); }, false, TSCLI_ERR_NONCE_MISMATCH},
        {"nonce asked, another returned",
         [&] { peer.ServeReply(MakeReply(TS_STATUS_GRANTED, token([](TokenRecipe& s) { s.nonce = Bytes{1}; }).get())); },
         false, TSCLI_ERR_NONCE_MISMATCH},
        {"signature altered",
         [&] {
             peer.ServeReply(MakeReply(TS_STATUS_GRANTED, token([](TokenRecipe& s) { s.tamper = Tamper::Signature; }).get()));
         },
         true, TSCLI_ERR_SIGNATURE},
        // Signed by no time-stamping authority, or not named by the token's signer.
        {"signer's own signing certificate",
         granted([](TokenRecipe& s) { s.signerKind = "signer", s.tsa = TsaName::None; }),
         true, TSCLI_ERR_TSA_USAGE},
        {"the CA's certificate",
         granted([](TokenRecipe& s) { s.signerKind = "ca", s.tsa = TsaName::None; }),
         true, TSCLI_ERR_TSA_USAGE},
        {"a code-signing certificate",
         granted([](TokenRecipe& s) { s.signerKind = "codesign", s.tsa = TsaName::None; }),
         true, TSCLI_ERR_TSA_USAGE},
        {"timeStamping not critical",
         granted([](TokenRecipe& s) { s.signerKind = "tsa-lax"; }),
         true, TSCLI_ERR_TSA_USAGE},
        {"timeStamping beside codeSigning",
         granted([](TokenRecipe& s) { s.signerKind = "tsa-wide"; }),
         true, TSCLI_ERR_TSA_USAGE},
        {"keyUsage keyEncipherment only", granted([](TokenRecipe& s) { s.signerKind = "tsa-encipher"; }), true,
         TSCLI_ERR_TSA_USAGE},
        {"keyUsage keyCertSign only", granted([](TokenRecipe& s) { s.signerKind = "tsa-certsign"; }), true,
         TSCLI_ERR_TSA_USAGE},
        {"a CA's certificate for time stamping", granted([](TokenRecipe& s) { s.signerKind = "tsa-ca"; }), true,
         TSCLI_ERR_TSA_USAGE},
        {"no signing-certificate attribute",
         granted([](TokenRecipe& s) { s.signingCert = SigningCert::None; }),
         true, TSCLI_ERR_TSA_SIGNING_CERT},
        {"signing-certificate attribute naming the CA",
         granted([](TokenRecipe& s) { s.signingCert = SigningCert::Other; }),
         true, TSCLI_ERR_TSA_SIGNING_CERT},
        {"granted with modifications", [&] { peer.ServeReply(MakeReply(TS_STATUS_GRANTED_WITH_MODS, good.get())); },
         true, 0},
        {"granted", [&] { peer.ServeReply(goodReply); }, true, 0},
    };
    for (const Case& c : cases) {
        c.serve();
        Ptr<PKCS7> received;
        X509* signer = nullptr;
        EXPECT_EQ(Query(data, 0, c.noNonce, &received, &signer), c.code) << c.name;
        // The token and signer are handed back only on success; every failure leaves both null.
        EXPECT_EQ(received != nullptr, c.code == 0) << c.name;
        EXPECT_EQ(signer != nullptr, c.code == 0) << c.name;
        X509_free(signer);
    }
}

TEST_F(TimeStampQuery, ReplyLengthIsCheckedBeforeTheBodyIsRead)
{
    auto header = [](uint32_t field) {
        // A 4-byte big-endian length field, the final-reply flag, and two body bytes, so the
        // stream always ends before any announced body larger than that.
        return Bytes{static_cast<unsigned char>(field >> 24), static_cast<unsigned char>(field >> 16),
                     static_cast<unsigned char>(field >> 8), static_cast<unsigned char>(field), TSA_MSG_FINAL_REPLY,
                     0x30, 0x03};
    };
    struct Case {
        uint32_t field;
        int result;  // 1 refused, 2 the stream ended before the announced body
    };
    // The length field counts the flag byte, so limit + 1 announces a body of exactly
    // TSA_MAX_MESSAGE_BODY and is read, while limit + 2 is one byte too many and is refused.
    const uint32_t limit = static_cast<uint32_t>(TSA_MAX_MESSAGE_BODY);
    for (const Case& c : {Case{limit + 2, 1}, Case{0xFFFFFFFF, 1}, Case{limit + 1, 2}, Case{100, 2}}) {
        Peer().ServeRaw(header(c.field));
        CTimeStampCli client;
        ASSERT_EQ(client.Connect(Peer().TcpAddress().c_str()), 0);
        const unsigned char query[] = {0x30, 0x00};
        ASSERT_EQ(client.SendTsaMessage(query, sizeof query, TSA_MSG_QUERY), 0);
        std::vector<unsigned char> body;
        int flag = -1;
        EXPECT_EQ(client.ReceiveTsaMessage(body, &flag), c.result) << c.field;
        if (c.result == 1) {
            // A refused length leaves the vector without storage, which shows the check comes
            // before any allocation.
            EXPECT_EQ(body.capacity(), 0u) << c.field;
        }
    }
}

TEST_F(TimeStampQuery, SilentAuthorityEndsInAReceiveFailure)
{
    Peer().ServeNothing();
    // With the peer silent, a 300 ms timeout makes the query fail on receive instead of waiting
    // for the default timeout.
    EXPECT_EQ(Query("nessuna risposta", 0, true, nullptr, nullptr, nullptr, 300), TSCLI_ERR_RECEIVE);
}

TEST(TimeStampTransport, UnreachableOrMalformedAddressesFailTheSend)
{
    // A bound socket that does not listen: connections to its port are refused.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const std::string tooLong = std::string(2000, 'a') + ":318";
    // A refused port, a missing port, port 0, an out-of-range port, a non-digit port, an empty
    // host, an unclosed bracket and a 2000-character host all fail as a send error.
    for (const std::string& server : {refused, std::string("127.0.0.1"), std::string("127.0.0.1:0"),
                                      std::string("127.0.0.1:99999"), std::string("127.0.0.1:31x"),
                                      std::string(":318"), std::string("[::1:318"), tooLong}) {
        CTimeStampCli client;
        EXPECT_EQ(client.QuerySocket(server.c_str(), "x", 1, 0, nullptr, true, true, nullptr, nullptr), TSCLI_ERR_SEND)
            << server.substr(0, 40);
    }
    // The socket stays open through the loop, so no other listener can take the port while it is
    // being tried.
    close(holder);

    CTimeStampCli client;
    // Connect, ReceiveTsaMessage and WriteAll each return 1 when the client has no connection,
    // rather than the query codes.
    EXPECT_EQ(client.Connect(tooLong.c_str()), 1);
    std::vector<unsigned char> body;
    EXPECT_EQ(client.ReceiveTsaMessage(body, nullptr), 1);
    EXPECT_EQ(client.WriteAll("x", 1), 1);
}

}  // namespace
