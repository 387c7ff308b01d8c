/*
 * Reads a PKCS#12 structure with a password into parallel key and certificate lists plus leftover
 * chain certificates. ParsePkcs12 unpacks each data or encrypted content and flattens nested bag
 * sets into one list of pointers with CollectBags, keeping the unpacked sets alive while the list
 * is used. It then pairs each key bag with a certificate bag by local key identifier, and the
 * certificate bags left over become the chain. Nesting depth, bag count and PBE iteration counts
 * are bounded before anything is decoded or decrypted.
 */
#include "engines/p12/P12BagReader.h"

#include <openssl/err.h>

#include "engines/p12/P12Memory.h"
#include "engines/p12/ProtectedP12.h"

void P12Contents::Clear() {
  sk_X509_pop_free(certs, X509_free);
  sk_X509_pop_free(chain, X509_free);
  // Nulling the stacks makes Clear safe to call again, as ParsePkcs12 and the destructor both do.
  certs = chain = nullptr;
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  keys.clear();
}

namespace {

// The working list points into the unpacked bag sets, which stay alive until the parse ends.
bool CollectBags(const STACK_OF(PKCS12_SAFEBAG)* bags, int depth, std::vector<const PKCS12_SAFEBAG*>* list) {
  // Top-level bags are depth 0, so nesting down to depth 8 is read and depth 9 is refused.
  if (depth > P12_MAX_NESTING) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
      // A nested bag set is walked in place and does not itself count toward the bag limit.
      if (!CollectBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, list)) return false;
      continue;
    }
    // The limit counts leaf bags across every content, because one list is shared by all calls.
    if (list->size() >= static_cast<size_t>(P12_MAX_BAGS)) return false;
    list->push_back(bag);
  }
  return true;
}

bool IsX509CertBag(const PKCS12_SAFEBAG* bag) {
  return PKCS12_SAFEBAG_get_nid(bag) == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate;
}

const ASN1_OCTET_STRING* LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  // Only an OCTET STRING attribute counts as an identifier; any other type is treated as missing.
  return attr && attr->type == V_ASN1_OCTET_STRING ? attr->value.octet_string : nullptr;
}

EVP_PKEY* DecodeKey(const PKCS12_SAFEBAG* bag, const char* password) {
  if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
    const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
    // A plain key bag needs no password.
    return info ? EVP_PKCS82PKEY(info) : nullptr;
  }
  const X509_ALGOR* algorithm = nullptr;
  if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag)) X509_SIG_get0(shrouded, &algorithm, nullptr);
  // The iteration count is checked before the key is decrypted with the password; -1 lets OpenSSL
  // take the password's length with strlen.
  if (!PbeIterationsBounded(algorithm)) return nullptr;
  PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, -1);
  if (!info) return nullptr;
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

}  // namespace

bool ParsePkcs12(PKCS12* structure, const char* password, P12Contents* out) {
  // Any earlier contents are freed first, so a failed parse leaves nothing from a previous one.
  out->Clear();
  Safes safes(PKCS12_unpack_authsafes(structure));
  if (!safes) return false;

  // Owns every unpacked bag set, which list points into, until the function returns.
  std::vector<Bags> unpacked;
  std::vector<const PKCS12_SAFEBAG*> list;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* content = sk_PKCS7_value(safes.get(), i);
    Bags bags;
    switch (OBJ_obj2nid(content->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(content));
        break;
      case NID_pkcs7_encrypted:
        // The encrypted content's algorithm is checked before the password-based decryption
        // starts.
        if (!content->d.encrypted || !content->d.encrypted->enc_data ||
            !PbeIterationsBounded(content->d.encrypted->enc_data->algorithm))
          return false;
        bags.reset(PKCS12_unpack_p7encdata(content, password, -1));
        break;
      default:
        // Content types other than data and encrypted data are skipped without error.
        continue;
    }
    if (!bags || !CollectBags(bags.get(), 0, &list)) return false;
    unpacked.push_back(std::move(bags));
  }

  STACK_OF(X509)* certs = sk_X509_new_null();
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Both stacks go into out before the null check, so Clear frees whichever was created.
  out->certs = certs;
  out->chain = chain;
  if (!certs || !chain) return false;

  for (size_t k = 0; k < list.size(); ++k) {
    const PKCS12_SAFEBAG* keyBag = list[k];
    // Entries become null when they are claimed as a key's certificate.
    int nid = keyBag ? PKCS12_SAFEBAG_get_nid(keyBag) : NID_undef;
    if (nid != NID_keyBag && nid != NID_pkcs8ShroudedKeyBag) continue;
    EVP_PKEY* key = DecodeKey(keyBag, password);
    if (!key) {
      out->Clear();
      // One unreadable key fails the whole parse.
      return false;
    }
    const ASN1_OCTET_STRING* keyId = LocalKeyId(keyBag);
    X509* cert = nullptr;
    for (size_t c = 0; keyId && c < list.size(); ++c) {
      if (!list[c] || !IsX509CertBag(list[c])) continue;
      const ASN1_OCTET_STRING* certId = LocalKeyId(list[c]);
      if (!certId || ASN1_STRING_cmp(keyId, certId) != 0) continue;
      cert = PKCS12_SAFEBAG_get1_cert(list[c]);
      if (!cert) {
        EVP_PKEY_free(key);
        out->Clear();
        return false;
      }
      // The claimed certificate is removed from the list, so no other key takes it and it is not
      // added to the chain.
      list[c] = nullptr;
      break;
    }
    if (!cert || !sk_X509_push(certs, cert)) {
      X509_free(cert);
      EVP_PKEY_free(key);
      // A key with no matching certificate is dropped without failing; certs and keys grow
      // together, so index i pairs them.
      continue;
    }
    out->keys.push_back(key);
  }

  for (const PKCS12_SAFEBAG* bag : list) {
    // Bags that are not X.509 certificates, and certificates already claimed, are left out of the
    // chain.
    if (!bag || !IsX509CertBag(bag)) continue;
    X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
    if (!cert || !sk_X509_push(chain, cert)) {
      X509_free(cert);
      out->Clear();
      return false;
    }
  }
  return true;
}
