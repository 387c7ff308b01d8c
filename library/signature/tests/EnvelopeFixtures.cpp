/*
 * Builds every input file of the envelope tests in the fixture's temporary folder, once per
 * process. The constructor runs the Make steps in an order where each one reads files that earlier
 * steps wrote, so the signed envelopes exist before the time stamps over them and before the
 * messages that quote both. Most files come from the openssl command line through Run, which
 * throws when a command exits with a nonzero status. The time-stamped data and the archives are
 * assembled in memory with OpenSSL and zlib calls and written with WriteFile. Fixtures hands out
 * the one shared instance.
 */
#include "library/signature/tests/EnvelopeFixtures.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "library/signature/TimeStampedData.h"
#include "testing/TestPki.h"

using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;

namespace {

// Runs the command through RunTool. A nonzero exit status becomes a std::runtime_error carrying
// the command line, with its arguments joined by spaces, so a failing tool stops construction of
// the fixtures.
void Run(const std::vector<std::string>& argv) {
  int status = 0;
  RunTool(argv, &status);
  if (status != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    throw std::runtime_error("failed: " + line);
  }
}

// Base64 in lines of 64 characters, each one begun with prefix and ended with end.
std::string Lines(const std::string& bytes, const std::string& prefix, const std::string& end) {
  // The text is encoded as one unbroken line and then cut every 64 characters, so only the last
  // piece can be shorter. For example, a 100-character encoding gives pieces of 64 and 36
  // characters, each wrapped in prefix and end.
  std::string text = Base64(bytes, false);
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) out += prefix + text.substr(i, 64) + end;
  return out;
}

std::string CertDer(const std::string& pemPath) {
  // Expects the path to end in a four-character extension such as .pem, and reads the .der file
  // beside it. The test PKI must therefore hold both encodings of the certificate.
  return ReadFile(pemPath.substr(0, pemPath.size() - 4) + ".der");
}

// Returns the first PEM certificate in the file, or null when the file can't be opened or parsed.
// The caller frees it with X509_free.
X509* LoadCert(const std::string& pemPath) {
  BIO* bio = BIO_new_file(pemPath.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

// Returns the PEM private key in the file, or null when the file can't be opened or parsed. The
// caller frees it with EVP_PKEY_free.
EVP_PKEY* LoadKey(const std::string& pemPath) {
  BIO* bio = BIO_new_file(pemPath.c_str(), "r");
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return key;
}

// Signs with SHA-256 in the two-call form. The first EVP_DigestSign, given a null buffer, reports
// the largest signature length; the second writes the signature and sets len to its real size,
// which the final resize keeps. When set-up or the length query fails, the result stays empty.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string signature;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    signature.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    signature.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// Encrypts key to the recipient certificate's public key with the same two-call pattern: first a
// size query, then the real encryption. Returns an empty string when set-up fails. Its output is
// the Key-Info of the encrypted archives.
std::string EncryptKey(X509* recipient, const std::string& key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(recipient), nullptr);
  size_t len = 0;
  std::string out;
  const auto* in = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &len, in, key.size()) == 1) {
    out.resize(len);
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, key.size());
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Triple-DES in CBC mode with the default block padding, so the output grows to the next 8-byte
// boundary: the 26-byte CONTENT becomes 32 bytes. The buffer is sized data + 16 to leave room for
// that padding before it is cut to len + tail. The key must be 24 bytes and the iv 8.
std::string TripleDes(const std::string& key, const std::string& iv, const std::string& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(len + tail);
  return out;
}

// Writes two uppercase hex digits per byte, high nibble first, so byte 0x3A gives "3A". DEK-Info
// carries the IV in this form.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns n bytes from OpenSSL's random generator. Each encrypted archive draws a fresh session
// key and IV from it.
std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The frame of an archive around its header fields and its base64 body.
std::string EntrustArchive(const std::string& header, const std::string& body) {
  // The file entry's name and the two lines after it are the same for every archive. The header
  // block ends with a blank line, then the body follows as base64 in 64-character lines ended by
  // CRLF.
  return "[ENTRUST ARCHIVE START]\r\nVersion: 1\r\n[ENTRUST FILE START]\r\nprova.txt\r\n0\r\nMAA=\r\n"
         "[ENTRUST HEADER START]\r\n" +
         header + "[ENTRUST HEADER END]\r\n\r\n" + Lines(body, "", "\r\n") + "[ENTRUST FILE END]\r\n";
}

}  // namespace

std::string Base64(const std::string& bytes, bool lineBreaks) {
  // Reserves room for four characters per started group of three bytes, plus one for the
  // terminator EVP_EncodeBlock writes; 26 bytes give 4 * 9 + 1 = 37. The count it returns excludes
  // that terminator, so the resize drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(n);
  if (!lineBreaks) return text;
  std::string out;
  // With line breaks on, every 64-character line ends in a bare LF, the last line included.
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
  return out;
}

std::string Der(PKCS7* p7) {
  unsigned char* der = nullptr;
  // i2d_PKCS7 allocates der itself because it starts null. A zero or negative count gives an empty
  // string, and OPENSSL_free accepts the null pointer left in that case.
  int n = i2d_PKCS7(p7, &der);
  std::string out(n > 0 ? reinterpret_cast<char*>(der) : "", n > 0 ? n : 0);
  OPENSSL_free(der);
  return out;
}

std::string EnvelopeFixtures::Read(const std::string& name) const { return ReadFile(Path(name)); }

// Parses the whole file as DER, and d2i_PKCS7 returns null on input it can't decode. der is a
// local, so it stays alive for the whole parse while p advances through it.
PKCS7* EnvelopeFixtures::Envelope(const std::string& name) const {
  std::string der = Read(name);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// The order matters. MakeTimeStamps stamps attached.der from MakeEnvelopes, MakeMessages quotes
// attached.der and response.tsr, and MakeTimeStampedData reuses the TSA configuration that Token
// writes on its first call.
EnvelopeFixtures::EnvelopeFixtures() {
  MakeEnvelopes();
  MakeTimeStamps();
  MakeMessages();
  MakeTimeStampedData();
  MakeEntrustArchives();
  MakeDocuments();
}

void EnvelopeFixtures::MakeEnvelopes() {
  const auto& pki = SharedTestPki();
  // content.txt holds CONTENT and is the input of every openssl command in this step.
  WriteFile(Path("content.txt"), CONTENT);
  // Builds the shared arguments for a SHA-256 signature by the signer. extra is appended last, so
  // a second -signer/-inkey pair adds a second signer to the same envelope.
  auto sign = [&](const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", Path("content.txt"),
                                     "-signer", pki.CertPem("signer"), "-inkey", pki.KeyPem("signer"),
                                     "-out", Path(out)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Run(argv);
  };
  sign({"-nodetach", "-outform", "DER"}, "attached.der");
  sign({"-nodetach", "-outform", "PEM"}, "attached.pem");
  // Without -nodetach the content is left out of the envelope, which gives a detached signature.
  sign({"-outform", "DER"}, "detached.der");
  sign({"-nodetach", "-outform", "DER", "-signer", pki.CertPem("qualified"), "-inkey", pki.KeyPem("qualified")},
       "twosigners.der");
  // Three base64 forms of the envelopes: openssl's own line-wrapped output of the attached one,
  // the attached one on one unbroken line, and the detached one on one line ended by a newline.
  Run({"openssl", "base64", "-in", Path("attached.der"), "-out", Path("attached.b64")});
  WriteFile(Path("attached.b64line"), Base64(Read("attached.der"), false));
  WriteFile(Path("detached.b64line"), Base64(Read("detached.der"), false) + "\n");
  // Encrypts the same envelope to the encrypt certificate in both DER and PEM; the first letter of
  // the form picks the file extension.
  for (const char* form : {"DER", "PEM"})
    Run({"openssl", "cms", "-encrypt", "-des3", "-binary", "-in", Path("content.txt"), "-outform", form, "-out",
         Path(std::string("enveloped.") + (form[0] == 'D' ? "der" : "pem")), pki.CertPem("encrypt")});
  // A digested-data envelope of the content, which has no signer.
  Run({"openssl", "cms", "-digest_create", "-binary", "-in", Path("content.txt"), "-outform", "DER", "-out",
       Path("digested.der")});
}

// A time-stamp reply over the file from `openssl ts -reply`, signed by the test TSA; the token
// alone goes to out + ".token".
std::string EnvelopeFixtures::Token(const std::string& dataFile, const std::string& out) {
  const auto& pki = SharedTestPki();
  std::string config = Path("ts.cnf");
  // The TSA configuration and its serial file are written only when reading ts.cnf yields nothing.
  // The first call creates them and later calls share them, and openssl advances the serial in
  // tsaserial with each reply.
  if (Read("ts.cnf").empty()) {
    WriteFile(config, "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = " + Path("tsaserial") +
                          "\ncrypto_device = builtin\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.4146.2.3\n"
                          "digests = sha256\naccuracy = secs:1\nordering = no\ntsa_name = yes\n"
                          "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    WriteFile(Path("tsaserial"), "01\n");
  }
  // Runs three steps: a SHA-256 query that asks for the TSA certificate in the reply, a reply
  // signed with the test TSA key, and a conversion of that reply into its bare token.
  Run({"openssl", "ts", "-query", "-data", dataFile, "-sha256", "-cert", "-out", Path(out + ".tsq")});
  Run({"openssl", "ts", "-reply", "-config", config, "-queryfile", Path(out + ".tsq"), "-signer", pki.CertPem("tsa"),
       "-inkey", pki.KeyPem("tsa"), "-out", Path(out)});
  Run({"openssl", "ts", "-reply", "-config", config, "-in", Path(out), "-token_out", "-out", Path(out + ".token")});
  return Path(out);
}

void EnvelopeFixtures::MakeTimeStamps() {
  // The reply covers the bytes of the attached envelope. response.b64 holds the reply
  // base64-encoded with line breaks, and token.der holds a copy of the bare token.
  Token(Path("attached.der"), "response.tsr");
  WriteFile(Path("response.b64"), Base64(Read("response.tsr"), true));
  WriteFile(Path("token.der"), Read("response.tsr.token"));
}

void EnvelopeFixtures::MakeMessages() {
  // The m7m message puts the attached envelope and the time-stamp reply over it as two base64
  // parts of one multipart body. The envelope lines end in CRLF while the reply lines end in a
  // bare LF.
  const std::string boundary = "----=_Confine_di_prova";
  WriteFile(Path("message.m7m"),
            "Mime-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n  boundary=\"" + boundary + "\"\r\n\r\n--" +
                boundary +
                "\r\nContent-Type: application/pkcs7-mime; smime-type=signed-data\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"attached.p7m\"\r\n\r\n" +
                Lines(Read("attached.der"), "", "\r\n") + "\r\n--" + boundary +
                "\r\nContent-Type: application/timestamp-reply\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"attached.p7m.m7m\"\r\n\r\n" +
                Lines(Read("response.tsr"), "", "\n") + "\r\n--" + boundary + "--\r\n");
  const auto& pki = SharedTestPki();
  // Without -binary and with SMIME output, openssl writes a multipart/signed message that carries
  // the content in clear next to the signature.
  Run({"openssl", "cms", "-sign", "-md", "sha256", "-in", Path("content.txt"), "-signer", pki.CertPem("signer"),
       "-inkey", pki.KeyPem("signer"), "-outform", "SMIME", "-out", Path("smime.eml")});
}

void EnvelopeFixtures::MakeTimeStampedData() {
  // Builds two variants. With hashProtected, the time stamp covers the DER of the metadata
  // followed by the content; without it, the stamp covers the content alone.
  for (bool hashProtected : {true, false}) {
    MetaData* meta = MetaData_new();
    // 0xff encodes ASN.1 TRUE and 0 encodes FALSE.
    meta->hashProtected = hashProtected ? 0xff : 0;
    meta->fileName = ASN1_UTF8STRING_new();
    ASN1_STRING_set(meta->fileName, "documento.txt", -1);
    meta->IA5String = ASN1_IA5STRING_new();
    ASN1_STRING_set(meta->IA5String, "text/plain", -1);
    unsigned char* metaDer = nullptr;
    int metaLen = i2d_MetaData(meta, &metaDer);
    std::string covered = hashProtected ? std::string(reinterpret_cast<char*>(metaDer), metaLen) : "";
    covered += CONTENT;
    OPENSSL_free(metaDer);
    const std::string name = hashProtected ? "tsd-protected" : "tsd-plain";
    WriteFile(Path(name + ".covered"), covered);
    Token(Path(name + ".covered"), name + ".tsr");
    if (hashProtected) {
      // Kept for the tests: protectedOffset is the length of the metadata DER, so the covered
      // bytes from that offset onward are exactly CONTENT.
      protectedCovered = covered;
      protectedOffset = metaLen;
    }

    std::string tokenDer = Read(name + ".tsr.token");
    const auto* p = reinterpret_cast<const unsigned char*>(tokenDer.data());
    TimeStampAndCRL* stamp = TimeStampAndCRL_new();
    // Any token the new structure starts with is freed before the token parsed from the reply
    // takes its place.
    PKCS7_free(stamp->TimeStampToken);
    stamp->TimeStampToken = d2i_PKCS7(nullptr, &p, static_cast<long>(tokenDer.size()));
    TSDContentInfo* info = TSDContentInfo_new();
    ASN1_OBJECT_free(info->contentType);
    // The content type is given as a dotted OID, and the 1 makes OBJ_txt2obj accept only the
    // numeric form.
    info->contentType = OBJ_txt2obj("1.2.840.113549.1.9.16.1.31", 1);
    // Reuses the content that TSDContentInfo_new may already have created, and creates it
    // otherwise; the evidence below is handled the same way.
    TimeStampedData* data = info->content ? info->content : (info->content = TimeStampedData_new());
    ASN1_INTEGER_set(data->version, 1);
    // meta now belongs to data and is released together with info, not separately.
    data->metaData = meta;
    data->content = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data->content, reinterpret_cast<const unsigned char*>(CONTENT), -1);
    Evidence* evidence = data->temporalEvidence ? data->temporalEvidence : (data->temporalEvidence = Evidence_new());
    // Selects the time-stamp choice of the evidence: a stack holding one TimeStampAndCRL, which
    // the stack now owns.
    evidence->type = TSD_EVIDENCE_TST;
    evidence->d.tstEvidence = sk_TimeStampAndCRL_new_null();
    sk_TimeStampAndCRL_push(evidence->d.tstEvidence, stamp);
    unsigned char* der = nullptr;
    int len = i2d_TSDContentInfo(info, &der);
    // A zero or negative length means the structure could not be encoded, and there would be no
    // file to test.
    if (len <= 0) throw std::runtime_error("time-stamped data not encoded");
    std::string bytes(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    // Freeing info releases the metadata, content, evidence and stamp along with it.
    TSDContentInfo_free(info);
    WriteFile(Path(name + ".der"), bytes);
    WriteFile(Path(name + ".b64"), Base64(bytes, true));
  }
}

void EnvelopeFixtures::MakeEntrustArchives() {
  const auto& pki = SharedTestPki();
  // All three are loaded before anything is written, and a null from any of them stops
  // construction.
  X509* signer = LoadCert(pki.CertPem("signer"));
  EVP_PKEY* signerKey = LoadKey(pki.KeyPem("signer"));
  X509* recipient = LoadCert(pki.CertPem("encrypt"));
  if (!signer || !signerKey || !recipient) throw std::runtime_error("test PKI not readable");

  // The signed archive carries the originator certificate's DER and an RSA SHA-256 signature of
  // CONTENT, both as base64 lines begun with a space. Its body is CONTENT itself.
  WriteFile(Path("entrust-signed.txt"),
            EntrustArchive("Proc-Type: 2001,MIC-ONLY\r\nOriginator-Certificate:\r\n" +
                               Lines(CertDer(pki.CertPem("signer")), " ", "\r\n") + "MIC-Info: RSA-SHA256, RSA,\r\n" +
                               Lines(Sign(signerKey, CONTENT), " ", "\r\n"),
                           CONTENT));

  unsigned char* issuer = nullptr;
  // The recipient is named by its issuer's DER plus its serial, which is inserted before the last
  // line's CRLF. For example, with serial 5, a last line of ABCD followed by CRLF becomes ABCD,5
  // followed by CRLF.
  int issuerLen = i2d_X509_NAME(X509_get_issuer_name(recipient), &issuer);
  std::string issuerDer(reinterpret_cast<char*>(issuer), issuerLen);
  OPENSSL_free(issuer);
  std::string recipientId = Lines(issuerDer, " ", "\r\n");
  recipientId.insert(recipientId.size() - 2,
                     "," + std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(recipient))));
  for (bool compressed : {false, true}) {
    // Drawn fresh for each archive: 24 bytes for the three DES keys and 8 bytes for the CBC IV.
    std::string key = Random(24), iv = Random(8);
    std::string plain = CONTENT;
    if (compressed) {
      // compressBound gives the largest possible zlib output, and compress rewrites room to the
      // real size, which the substr keeps. The compressed variant encrypts this packed form and
      // announces it with Compress-Info.
      uLongf room = compressBound(plain.size());
      std::string packed(room, '\0');
      compress(reinterpret_cast<Bytef*>(packed.data()), &room, reinterpret_cast<const Bytef*>(plain.data()),
               plain.size());
      plain = packed.substr(0, room);
    }
    // Each encrypted archive carries the IV in hex in DEK-Info and the session key, encrypted to
    // the recipient, in Key-Info. The body is the 3DES ciphertext.
    WriteFile(Path(compressed ? "entrust-compressed.txt" : "entrust-enveloped.txt"),
              EntrustArchive("Proc-Type: 2001,ENCRYPTED\r\nDEK-Info: DES-EDE3-CBC," + Hex(iv) + ",\r\n" +
                                 (compressed ? "Compress-Info: CM-1\r\n" : "") + "Recipient-ID-Asymmetric:\r\n" +
                                 recipientId + "Key-Info: RSA,\r\n" + Lines(EncryptKey(recipient, key), " ", "\r\n"),
                             TripleDes(key, iv, plain)));
  }
  X509_free(signer);
  X509_free(recipient);
  EVP_PKEY_free(signerKey);
}

void EnvelopeFixtures::MakeDocuments() {
  // Files that are no envelope at all: plain text, a PDF without and one with a signature
  // dictionary, and XML without and with a Signature element. They are minimal texts, not complete
  // documents.
  WriteFile(Path("plain.txt"), "Un semplice testo, senza busta.\n");
  WriteFile(Path("document.pdf"), "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << >>\n%%EOF\n");
  WriteFile(Path("signed.pdf"),
            "%PDF-1.4\n1 0 obj << /Type /Sig /ByteRange [0 10 20 30] >> endobj\ntrailer << >>\n%%EOF\n");
  WriteFile(Path("document.xml"), "<?xml version=\"1.0\"?><documento>testo</documento>");
  WriteFile(Path("signed.xml"), "<?xml version=\"1.0\"?><documento>testo<Signature/></documento>");
}

const EnvelopeFixtures& Fixtures() {
  // A function-local static, so the fixtures are built on the first call and the language
  // guarantees that construction runs once, even across threads.
  static EnvelopeFixtures fixtures;
  return fixtures;
}
