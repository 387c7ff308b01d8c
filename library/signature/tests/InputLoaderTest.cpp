// Input loading over every input kind the loader reads, as a file and as a buffer, and over
// inputs it must refuse quickly.
#include "library/signature/InputLoader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "library/signature/EntrustFile.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace {

// Collects every output of one LoadPkcs7Input call and owns the returned envelope, which the
// destructor frees. The result starts at -1 so a call that never ran cannot pass for success (0).
struct Loaded {
  int result = -1;
  int encoding = 0, kind = 0, detached = 0;
  std::string data;  // what came back in the data output
  bool hasData = false;
  int64_t dataLen = -1;
  PKCS7* envelope = nullptr;
  ~Loaded() { PKCS7_free(envelope); }
};

// Loads a fixture as a path, or as a buffer of its bytes.
void Load(const std::string& name, bool asBuffer, Loaded& out, int encodingIn = 0) {
  // Both the bytes and the path are fetched, so each case can be loaded either way; only one of
  // them is passed to the loader.
  std::string bytes = Fixtures().Read(name);
  std::string path = Fixtures().Path(name);
  unsigned char* data = nullptr;
  // The encoding is in and out: whatever the caller puts here goes to the loader. With
  // CONTENT_OFFSET_REQUEST the same slot comes back holding a content offset instead of an
  // encoding.
  out.encoding = encodingIn;
  // For a buffer the real byte count is passed. For a file the length is -1, which makes the
  // loader read the pointer as a path; the other tests show that 0 does the same.
  out.result = asBuffer ? LoadPkcs7Input(bytes.data(), static_cast<int64_t>(bytes.size()), &data, &out.dataLen,
                                         &out.envelope, &out.encoding, &out.kind, &out.detached)
                        : LoadPkcs7Input(path.c_str(), -1, &data, &out.dataLen, &out.envelope, &out.encoding,
                                         &out.kind, &out.detached);
  // Any data the loader returns is copied into a std::string of dataLen bytes. The loader's copy
  // is then released with delete[], so the caller owns that allocation.
  out.hasData = data != nullptr;
  if (data) out.data.assign(reinterpret_cast<char*>(data), static_cast<size_t>(out.dataLen));
  delete[] data;
}

// One row of expected loader outputs for one fixture. Every refused row expects 20102 and zero for
// the encoding, kind and detached flag.
struct Case {
  const char* file;
  int result, encoding, kind, detached;
};

// Every kind of input, with what the loader must tell of it.
const Case CASES[] = {
    {"attached.der", 0, 1, 1, 0},        {"attached.pem", 0, 3, 1, 0},
    {"attached.b64line", 0, 2, 1, 0},    {"attached.b64", 0, 2, 1, 0},
    {"detached.der", 0, 1, 1, 1},        {"detached.b64line", 0, 2, 1, 1},
    {"twosigners.der", 0, 1, 1, 0},      {"enveloped.der", 0, 1, 2, 0},
    {"enveloped.pem", 0, 3, 2, 0},       {"response.tsr", 0, 1, 3, 0},
    {"response.b64", 0, 2, 3, 0},        {"token.der", 0, 1, 3, 0},
    {"message.m7m", 0, 5, 3, 0},         {"smime.eml", 0, 5, 1, 1},
    {"tsd-protected.der", 0, 5, 3, 0},   {"tsd-plain.der", 0, 5, 3, 0},
    {"tsd-protected.b64", 0, 5, 3, 0},   {"entrust-signed.txt", 0, 4, 1, 0},
    {"entrust-enveloped.txt", 0, 4, 2, 0}, {"entrust-compressed.txt", 0, 4, 2, 0},
    {"digested.der", 20102, 0, 0, 0},    {"plain.txt", 20102, 0, 0, 0},
    {"document.pdf", 20102, 0, 0, 0},    {"document.xml", 20102, 0, 0, 0},
};

// Each fixture is loaded both as a path and as a buffer, and both must report the same values. An
// envelope must exist exactly when the result is 0. A refusal must also leave no data and a zero
// length.
TEST(InputLoaderTest, RecognisesEveryInputAsFileAndAsBuffer) {
  for (const Case& c : CASES) {
    for (bool asBuffer : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (asBuffer ? " as buffer" : " as file"));
      Loaded loaded;
      Load(c.file, asBuffer, loaded);
      EXPECT_EQ(loaded.result, c.result);
      EXPECT_EQ(loaded.encoding, c.encoding);
      EXPECT_EQ(loaded.kind, c.kind);
      EXPECT_EQ(loaded.detached, c.detached);
      EXPECT_EQ(loaded.envelope != nullptr, c.result == 0);
      if (c.result != 0) {
        EXPECT_FALSE(loaded.hasData);
        EXPECT_EQ(loaded.dataLen, 0);
      }
    }
  }
}

// Comparing DER encodings shows the token taken from a reply is byte-for-byte the standalone
// token.
TEST(InputLoaderTest, TheObjectFoundIsTheOneInsideTheWrappers) {
  Loaded tsr, token, archive;
  Load("response.tsr", false, tsr);
  Load("token.der", false, token);
  ASSERT_EQ(tsr.result, 0);
  ASSERT_EQ(token.result, 0);
  // The token taken out of a reply is the token itself, the rest of the reply gone.
  EXPECT_EQ(Der(tsr.envelope), Der(token.envelope));

  Load("entrust-compressed.txt", false, archive);
  ASSERT_EQ(archive.result, 0);
  // The compressed Entrust archive comes back as an enveloped object whose version field is
  // ENTRUST_COMPRESSED_VERSION.
  EXPECT_EQ(ASN1_INTEGER_get(archive.envelope->d.enveloped->version), ENTRUST_COMPRESSED_VERSION);
}

// When nothing travels beside the envelope, no data is returned and the length is the whole
// input's size. Otherwise the length is that of the returned data; for message.m7m that data is
// exactly the bytes of attached.der.
TEST(InputLoaderTest, DataIsWhatTravelledBesideTheEnvelope) {
  const std::string attached = Fixtures().Read("attached.der");
  struct DataCase {
    const char* file;
    bool asBuffer;
    bool hasData;
    std::string data;  // when hasData
    int64_t length;
  } cases[] = {
      // Without such data: the input's own length.
      {"attached.der", false, false, "", static_cast<int64_t>(attached.size())},
      {"attached.der", true, false, "", static_cast<int64_t>(attached.size())},
      {"message.m7m", false, true, attached, static_cast<int64_t>(attached.size())},
      {"message.m7m", true, true, attached, static_cast<int64_t>(attached.size())},
      {"tsd-protected.der", false, true, Fixtures().protectedCovered,
       static_cast<int64_t>(Fixtures().protectedCovered.size())},
      {"tsd-plain.der", true, true, EnvelopeFixtures::CONTENT,
       static_cast<int64_t>(strlen(EnvelopeFixtures::CONTENT))},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.asBuffer ? " as buffer" : " as file"));
    Loaded loaded;
    Load(c.file, c.asBuffer, loaded);
    ASSERT_EQ(loaded.result, 0);
    EXPECT_EQ(loaded.hasData, c.hasData);
    EXPECT_EQ(loaded.dataLen, c.length);
    if (c.hasData) {
      EXPECT_EQ(loaded.data, c.data);
    }
  }

  // Part 1 of an S/MIME message is the signed content, which the signature does not carry.
  Loaded smime;
  Load("smime.eml", false, smime);
  ASSERT_EQ(smime.result, 0);
  // rfind with a start position of 0 can only match at position 0, so this is a prefix test on the
  // returned data.
  EXPECT_EQ(smime.data.rfind(EnvelopeFixtures::CONTENT, 0), 0u) << smime.data;
}

// Passing CONTENT_OFFSET_REQUEST turns the encoding output into an offset into the returned data.
// For protected TSD files the content begins at that offset; for the other inputs listed here the
// offset is 0.
TEST(InputLoaderTest, ContentOffsetInsteadOfTheEncodingWhenAsked) {
  struct OffsetCase {
    const char* file;
    int64_t offset;
  } cases[] = {
      {"tsd-protected.der", Fixtures().protectedOffset},
      {"tsd-protected.b64", Fixtures().protectedOffset},
      {"tsd-plain.der", 0},
      {"attached.der", 0},
      {"message.m7m", 0},
  };
  // A positive offset is required first; without it the substring check in the loop would never
  // run for the protected cases.
  ASSERT_GT(Fixtures().protectedOffset, 0);
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.file);
    Loaded loaded;
    Load(c.file, false, loaded, CONTENT_OFFSET_REQUEST);
    ASSERT_EQ(loaded.result, 0);
    EXPECT_EQ(loaded.encoding, c.offset);
    if (c.offset > 0) {
      EXPECT_EQ(loaded.data.substr(static_cast<size_t>(c.offset)), EnvelopeFixtures::CONTENT);
    }
  }
}

// A path with length 0 and every output null must still succeed. The second call shows that a
// single requested output is filled on its own.
TEST(InputLoaderTest, EveryOutputIsOptional) {
  EXPECT_EQ(LoadPkcs7Input(Fixtures().Path("message.m7m").c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            0);
  int kind = 0;
  EXPECT_EQ(LoadPkcs7Input(Fixtures().Path("attached.b64").c_str(), -1, nullptr, nullptr, nullptr, nullptr, &kind,
                           nullptr),
            0);
  EXPECT_EQ(kind, 1);
}

TEST(InputLoaderTest, AnInputThatCannotBeOpenedGives20100) {
  TempDir dir;
  const std::string missing = dir / "manca.p7m";
  // Every output starts at 7, so the checks below prove the loader resets them to 0 on failure.
  int encoding = 7, kind = 7, detached = 7;
  int64_t len = 7;
  // A length of 0 makes the bytes a path, whatever they hold.
  EXPECT_EQ(LoadPkcs7Input(missing.c_str(), 0, nullptr, &len, nullptr, &encoding, &kind, &detached), 20100);
  EXPECT_EQ(encoding, 0);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(detached, 0);
  EXPECT_EQ(len, 0);
  // A folder or a device is no input file: a reader would otherwise wait or read forever.
  EXPECT_EQ(LoadPkcs7Input(dir.path.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 20100);
  EXPECT_EQ(LoadPkcs7Input("/dev/zero", -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 20100);
  // A null pointer with a positive length is refused in the same way as a missing file.
  EXPECT_EQ(LoadPkcs7Input(nullptr, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 20100);
}

TEST(InputLoaderTest, DamagedAndHostileInputsAreRefusedWith20102) {
  const std::string der = Fixtures().Read("attached.der");
  std::string deep;
  // Constructed indefinite-length SEQUENCEs nested far beyond any real envelope.
  for (int i = 0; i < 100000; ++i) deep += std::string("\x30\x80", 2);
  // Each pass wraps the previous bytes in a SEQUENCE with a two-byte length, growing the input by
  // 4 bytes. Pass 1 wraps 0 bytes into 4, pass 2 wraps those into 8, and after 2000 passes the
  // innermost length is 7996, which still fits in two bytes.
  std::string definiteDeep;
  for (int i = 0; i < 2000; ++i) definiteDeep = std::string("\x30\x82", 2) + char(definiteDeep.size() >> 8) +
                                                char(definiteDeep.size() & 0xff) + definiteDeep;
  std::string random(65536, '\0');
  // Deterministic pseudo-random bytes, so any failure repeats the same way on every run.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated DER", der.substr(0, der.size() / 2)},
      {"truncated base64", Base64(der, true).substr(0, 200)},
      {"nested indefinite lengths", deep},
      {"nested definite lengths", definiteDeep},
      {"length beyond the input", std::string("\x30\x84\x7f\xff\xff\xff\x06\x09", 8)},
      {"garbage", random},
      {"MIME header without a message", "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\n--x--\r\n"},
      {"PEM armour around garbage", "-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n"},
      {"Entrust frame only", "[ENTRUST ARCHIVE START]\r\n[ENTRUST FILE START]\r\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Non-null sentinels that are never dereferenced: the loader must overwrite both with null
    // when it refuses.
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    PKCS7* p7 = reinterpret_cast<PKCS7*>(1);
    EXPECT_EQ(LoadPkcs7Input(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), &data, nullptr, &p7, nullptr,
                             nullptr, nullptr),
              20102);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(p7, nullptr);
    // The same bytes are then written to a file, so the path route must refuse them with 20102
    // too.
    WriteFile(dir / "input", c.bytes);
    EXPECT_EQ(LoadPkcs7Input((dir / "input").c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              20102);
  }
}

// A file beyond 2 GiB (sparse, so it costs no disk) keeps its true size: an int would have
// turned it negative, and a negative length means "a path" to every reader after this one.
TEST(InputLoaderTest, TheSizeOfAFileBeyond2GiBStaysPositive) {
  TempDir dir;
  const std::string path = dir / "grande.p7m";
  WriteFile(path, Fixtures().Read("attached.der"));
  // INT_MAX + 4097 = 2147487744 bytes. truncate extends the file past the real envelope at its
  // start, and the loader must still recognise the envelope and report this full size.
  const int64_t size = int64_t(INT_MAX) + 4097;
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  int64_t dataLen = 0;
  int kind = 0;
  ASSERT_EQ(LoadPkcs7Input(path.c_str(), -1, nullptr, &dataLen, nullptr, nullptr, &kind, nullptr), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(dataLen, size);
}

// Each certificate encoding is loaded from a buffer with its size and from a path with length 0.
// Every result must re-encode to the original DER.
TEST(InputLoaderTest, LoadCertificateReadsEveryEncodingAsFileAndBuffer) {
  const auto& pki = lumadex::testsupport::SharedTestPki();
  const std::string der = ReadFile(pki.CertDer("signer"));
  TempDir dir;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"DER", der},
      {"PEM", ReadFile(pki.CertPem("signer"))},
      {"base64 on one line", Base64(der, false)},
      {"base64 with line breaks", Base64(der, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "cert", c.bytes);
    for (X509* cert : {LoadCertificate(c.bytes.data(), static_cast<int64_t>(c.bytes.size())),
                       LoadCertificate((dir / "cert").c_str(), 0)}) {
      ASSERT_NE(cert, nullptr);
      unsigned char* out = nullptr;
      // With out set to null, i2d_X509 allocates the buffer itself, so it is released with
      // OPENSSL_free.
      int len = i2d_X509(cert, &out);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), der);
      OPENSSL_free(out);
      X509_free(cert);
    }
  }
  const std::string garbage = "0123456789";
  EXPECT_EQ(LoadCertificate(garbage.data(), static_cast<int64_t>(garbage.size())), nullptr);
  // A path that does not exist, passed with length -1, yields no certificate.
  EXPECT_EQ(LoadCertificate((dir / "manca").c_str(), -1), nullptr);
}

}  // namespace
