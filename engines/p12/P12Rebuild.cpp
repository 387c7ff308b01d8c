/*
 * Moves a PKCS#12 structure from an old password to a new one without changing what it holds. Each
 * authenticated safe is rebuilt. A plain safe keeps its bags, with each shrouded key re-encrypted.
 * An encrypted safe is decrypted with the old password and packed again under the new one, and any
 * other safe is copied. Each re-encryption reuses the algorithm and iteration count that PbeOf
 * reads from the old one, and a MAC is set again when the old structure had one. Any failure gives
 * null.
 */
#include "engines/p12/P12Rebuild.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "engines/p12/P12Memory.h"
#include "engines/p12/ProtectedP12.h"

namespace {

// What re-encrypting needs of an encryption algorithm: for PBES2 the cipher (the _ex routines
// take a cipher's NID as "PBES2 with this cipher"), else the PKCS#12 PBE itself.
struct Pbe {
  int nid = NID_undef;
  int iterations = 0;
};

// Refused first when PbeIterationsBounded rejects the algorithm. PBES2 then yields its cipher and
// PBKDF2 count, and anything else is read as PKCS#12 PBE parameters. Example: PBES2 with PBKDF2 at
// 2048 iterations and AES-256-CBC gives the AES-256-CBC NID and 2048.
bool PbeOf(const X509_ALGOR* algorithm, Pbe* out) {
  if (!PbeIterationsBounded(algorithm)) return false;
  int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid == NID_pbes2) {
    PBE2PARAM* pbe2 =
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (!pbe2) return false;
    PBKDF2PARAM* kdf = nullptr;
    // Only a PBKDF2 key function is understood; any other leaves kdf null, and the algorithm is
    // refused.
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2)
      kdf = static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    if (kdf) {
      out->nid = OBJ_obj2nid(pbe2->encryption->algorithm);
      out->iterations = static_cast<int>(ASN1_INTEGER_get(kdf->iter));
    }
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    return kdf != nullptr && out->nid != NID_undef && out->iterations > 0;
  }
  PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
  if (!pbe) return false;
  out->nid = nid;
  out->iterations = static_cast<int>(ASN1_INTEGER_get(pbe->iter));
  PBEPARAM_free(pbe);
  return nid != NID_undef && out->iterations > 0;
}

// OpenSSL 3.0 has no setter for a bag's attribute list and adds attributes only as typed values;
// the list it hands out is the bag's own and is freed with the bag, so the copies go onto it.
bool CopyAttributes(const PKCS12_SAFEBAG* from, PKCS12_SAFEBAG* to) {
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(from);
  if (sk_X509_ATTRIBUTE_num(attributes) <= 0) return true;
  static const unsigned char none = 0;
  // Adding a local key ID is the way here to make the new bag's attribute list exist. The one-byte
  // placeholder is removed at once, and the source's attributes are then copied in their order.
  if (!PKCS12_add_localkeyid(to, const_cast<unsigned char*>(&none), 1)) return false;
  auto* own = const_cast<STACK_OF(X509_ATTRIBUTE)*>(PKCS12_SAFEBAG_get0_attrs(to));
  if (!own) return false;
  while (sk_X509_ATTRIBUTE_num(own) > 0) X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_pop(own));
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* copy = X509_ATTRIBUTE_dup(sk_X509_ATTRIBUTE_value(attributes, i));
    if (!copy || !sk_X509_ATTRIBUTE_push(own, copy)) {
      X509_ATTRIBUTE_free(copy);
      return false;
    }
  }
  return true;
}

PKCS12_SAFEBAG* ReencryptKeyBag(const PKCS12_SAFEBAG* bag, const char* oldPassword, const char* newPassword) {
  const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
  const X509_ALGOR* algorithm = nullptr;
  Pbe pbe;
  if (!shrouded) return nullptr;
  X509_SIG_get0(shrouded, &algorithm, nullptr);
  if (!algorithm || !PbeOf(algorithm, &pbe)) return nullptr;
  // A failure to decrypt with the old password stops the whole rebuild.
  PKCS8_PRIV_KEY_INFO* key = PKCS12_decrypt_skey(bag, oldPassword, -1);
  if (!key) return nullptr;
  PKCS12_SAFEBAG* fresh = PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(pbe.nid, newPassword, -1, nullptr, 0,
                                                                 pbe.iterations, key, nullptr, nullptr);
  PKCS8_PRIV_KEY_INFO_free(key);
  if (fresh && !CopyAttributes(bag, fresh)) {
    PKCS12_SAFEBAG_free(fresh);
    return nullptr;
  }
  return fresh;
}

bool HoldsKeys(const STACK_OF(PKCS12_SAFEBAG)* bags, int depth) {
  // Nesting deeper than eight levels is answered as holding keys, so ReencryptBags refuses it
  // rather than searching further.
  if (depth > 8) return true;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_pkcs8ShroudedKeyBag) return true;
    if (nid == NID_safeContentsBag && HoldsKeys(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return true;
  }
  return false;
}

// Replaces every shrouded key bag of the set by its re-encrypted copy.
bool ReencryptBags(STACK_OF(PKCS12_SAFEBAG)* bags, const char* oldPassword, const char* newPassword) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int nid = PKCS12_SAFEBAG_get_nid(bag);
    // Only bags at this level are re-encrypted. A key inside a nested safeContents bag would stay
    // under the old password, so the rebuild fails instead.
    if (nid == NID_safeContentsBag && HoldsKeys(PKCS12_SAFEBAG_get0_safes(bag), 1)) return false;
    if (nid != NID_pkcs8ShroudedKeyBag) continue;
    PKCS12_SAFEBAG* fresh = ReencryptKeyBag(bag, oldPassword, newPassword);
    if (!fresh) return false;
    // The set takes the new bag, and the old one is freed by hand because sk_set does not free
    // what it replaces.
    sk_PKCS12_SAFEBAG_set(bags, i, fresh);
    PKCS12_SAFEBAG_free(bag);
  }
  return true;
}

PKCS7* RebuildSafe(PKCS7* safe, const char* oldPassword, const char* newPassword) {
  switch (OBJ_obj2nid(safe->type)) {
    case NID_pkcs7_data: {
      Bags bags(PKCS12_unpack_p7data(safe));
      if (!bags || !ReencryptBags(bags.get(), oldPassword, newPassword)) return nullptr;
      return PKCS12_pack_p7data(bags.get());
    }
    case NID_pkcs7_encrypted: {
      Pbe pbe;
      // The safe's PBE is read before decrypting, so the repacked safe uses the same algorithm and
      // count.
      if (!safe->d.encrypted || !safe->d.encrypted->enc_data ||
          !PbeOf(safe->d.encrypted->enc_data->algorithm, &pbe))
        return nullptr;
      Bags bags(PKCS12_unpack_p7encdata(safe, oldPassword, -1));
      if (!bags || !ReencryptBags(bags.get(), oldPassword, newPassword)) return nullptr;
      return PKCS12_pack_p7encdata_ex(pbe.nid, newPassword, -1, nullptr, 0, pbe.iterations, bags.get(), nullptr,
                                      nullptr);
    }
    default:
      // Contents that are neither plain nor password-encrypted are carried over as they are.
      return PKCS7_dup(safe);
  }
}

}  // namespace

PKCS12* RebuildPkcs12(PKCS12* structure, const char* oldPassword, const char* newPassword) {
  if (!structure || !oldPassword || !newPassword) return nullptr;
  Safes safes(PKCS12_unpack_authsafes(structure));
  Safes rebuilt(sk_PKCS7_new_null());
  if (!safes || !rebuilt) return nullptr;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = RebuildSafe(sk_PKCS7_value(safes.get(), i), oldPassword, newPassword);
    if (!safe || !sk_PKCS7_push(rebuilt.get(), safe)) {
      PKCS7_free(safe);
      return nullptr;
    }
  }
  PKCS12* result = PKCS12_add_safes_ex(rebuilt.get(), NID_pkcs7_data, nullptr, nullptr);
  if (!result) return nullptr;
  if (PKCS12_mac_present(structure)) {
    const X509_ALGOR* macAlgorithm = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, &macAlgorithm, nullptr, &iterations, structure);
    const EVP_MD* digest = macAlgorithm ? EVP_get_digestbyobj(macAlgorithm->algorithm) : nullptr;
    // An absent iteration count is 1, the default PKCS#12 gives MAC data. Counts outside 1 to
    // INT32_MAX fail before the cast to int.
    long count = iterations ? ASN1_INTEGER_get(iterations) : 1;
    if (!digest || count <= 0 || count > INT32_MAX ||
        !PKCS12_set_mac(result, newPassword, -1, nullptr, 0, static_cast<int>(count), digest)) {
      PKCS12_free(result);
      return nullptr;
    }
  }
  return result;
}
