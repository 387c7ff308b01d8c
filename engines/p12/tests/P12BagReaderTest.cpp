// Pairing keys with certificates by local key identifier, across safes and bag kinds.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "engines/p12/P12BagReader.h"
#include "engines/p12/P12Codes.h"
#include "engines/p12/tests/P12TestSupport.h"

namespace p12test {
namespace {

using K = Bag;

// Null when the bytes are not a PKCS#12 structure, which the callers assert against.
PKCS12* Decode(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
}

// The buffer starts zeroed, so a subject without a common name gives an empty string.
std::string SubjectCn(X509* cert) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// Each case gives the bags in file order, the common names of the paired certificates in the order
// of their keys, and the certificates left as chain. A certificate that no key claims by its local
// key identifier ends in chain, including a second certificate that carries an identifier already
// taken.
TEST(P12BagReaderTest, KeysPairWithTheCertificateOfTheirLocalKeyIdOnly) {
  struct Case {
    const char* name;
    std::vector<Bag> bags;
    std::vector<std::string> signers;  // common names, in key order
    std::vector<std::string> chain;
  } cases[] = {
      {"pair and chain",
       {{K::SHROUDED_KEY, "signer", "1"}, {K::CERT, "signer", "1"}, {K::CERT, "ca", ""}},
       {"Nicolò Rossi"},
       {"Lumadex Test CA"}},
      {"pairs follow the keys' order",
       {{K::SHROUDED_KEY, "signer", "2"},
        {K::SHROUDED_KEY, "encrypt", "1"},
        {K::CERT, "ca", ""},
        {K::CERT, "encrypt", "1"},
        {K::CERT, "signer", "2"}},
       {"Nicolò Rossi", "Protocollo Generale"},
       {"Lumadex Test CA"}},
      {"plain key bag, certificates in an encrypted safe",
       {{K::PLAIN_KEY, "signer", "k"}, {K::CERT, "signer", "k", true}, {K::CERT, "ca", "", true}},
       {"Nicolò Rossi"},
       {"Lumadex Test CA"}},
      {"identifiers that differ", {{K::SHROUDED_KEY, "signer", "A"}, {K::CERT, "signer", "B"}}, {}, {"Nicolò Rossi"}},
      {"no identifiers", {{K::SHROUDED_KEY, "signer", ""}, {K::CERT, "signer", ""}}, {}, {"Nicolò Rossi"}},
      {"two certificates with the key's id: the first is its pair",
       {{K::SHROUDED_KEY, "signer", "1"}, {K::CERT, "signer", "1"}, {K::CERT, "encrypt", "1"}},
       {"Nicolò Rossi"},
       {"Protocollo Generale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS12* p12 = Decode(MakePkcs12(c.bags, PASSWORD));
    ASSERT_NE(p12, nullptr);
    P12Contents contents;
    ASSERT_TRUE(ParsePkcs12(p12, PASSWORD, &contents));
    ASSERT_EQ(sk_X509_num(contents.certs), static_cast<int>(c.signers.size()));
    ASSERT_EQ(contents.keys.size(), c.signers.size());
    for (size_t i = 0; i < c.signers.size(); ++i) {
      X509* cert = sk_X509_value(contents.certs, static_cast<int>(i));
      EXPECT_EQ(SubjectCn(cert), c.signers[i]);
      // EVP_PKEY_eq answers 1 only when the public parts match, so a key paired with the wrong
      // certificate fails here.
      EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), contents.keys[i]), 1) << "key " << i << " is not its certificate's";
    }
    ASSERT_EQ(sk_X509_num(contents.chain), static_cast<int>(c.chain.size()));
    for (size_t i = 0; i < c.chain.size(); ++i)
      EXPECT_EQ(SubjectCn(sk_X509_value(contents.chain, static_cast<int>(i))), c.chain[i]);
    PKCS12_free(p12);
  }
}

// A failed read must leave contents empty, with no certificates and no keys, rather than partly
// filled.
TEST(P12BagReaderTest, AShroudedKeyThatDoesNotDecryptFailsTheRead) {
  PKCS12* p12 = Decode(MakePkcs12({{K::SHROUDED_KEY, "signer", "1"}, {K::CERT, "signer", "1"}}, PASSWORD));
  ASSERT_NE(p12, nullptr);
  P12Contents contents;
  EXPECT_FALSE(ParsePkcs12(p12, "sbagliata", &contents));
  EXPECT_EQ(contents.certs, nullptr);
  EXPECT_TRUE(contents.keys.empty());
  // Clears the errors left by the failed decryption, so later checks in the same thread start from
  // an empty queue.
  ERR_clear_error();
  PKCS12_free(p12);
}

class P12PairingSessionTest : public P12EngineTest {};

// The chain certificates alone are never offered as signing certificates.
TEST_F(P12PairingSessionTest, AFileWithoutPairedKeyHasNoSigningCertificate) {
  // The first file has a key whose identifier matches no certificate, and the second has no key at
  // all. Both must be refused with P12_NO_KEY.
  for (auto bags : {std::vector<Bag>{{K::SHROUDED_KEY, "signer", "A"}, {K::CERT, "signer", "B"}, {K::CERT, "ca", ""}},
                    std::vector<Bag>{{K::CERT, "signer", "1"}, {K::CERT, "ca", ""}}}) {
    // Both iterations write to the same name, so the second file replaces the first.
    std::string file = dir / "unpaired.p12";
    WriteFile(file, MakePkcs12(bags, PASSWORD));
    int session = -1;
    EXPECT_EQ(Open(file, PASSWORD, &session), P12_NO_KEY);
  }
}

}  // namespace
}  // namespace p12test
