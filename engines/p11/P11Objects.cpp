/*
 * Reads a token's X.509 certificates through the slot's PKCS#11 session and pairs each end-entity
 * certificate with its private key on the token. LoadAll retires the slot's old stacks, then
 * ReadCertificates walks one object search, putting CA certificates into slot.chain and collecting
 * the rest; FindPrivateKey then looks up each key by its RSA public values, and a certificate with
 * a key gets a P11KeyRef attached and goes into slot.certs. FindKeysAgain keeps the listed
 * certificates and only renews each reference's key handle, matched by modulus. All of it works on
 * the record that SlotAt returns.
 */
#include "engines/p11/P11Objects.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <string>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/common/NamePrinting.h"
#include "engines/p11/P11RsaMethod.h"
#include "engines/p11/P11Slots.h"

namespace {

// A certificate whose DER value is longer than this many bytes fails ReadAttribute and is skipped.
constexpr CK_ULONG VALUE_ROOM = 10000;
constexpr CK_ULONG ID_ROOM = 256;
// Only the first 20 end-entity certificates kept carry their CKA_ID; later ones get an empty id
// and so never get the search by id.
constexpr size_t MAX_IDS = 20;
constexpr int TRACE_LEVEL = 4;
constexpr int TRACE_CODE = 10;

using Bytes = std::vector<unsigned char>;

// Owns cert until LoadAll either frees it or pushes it onto slot.certs.
struct Found {
  X509* cert;
  Bytes id;  // empty beyond the 20th certificate, or when the token has none
};

// Reads into a buffer of room bytes, then shrinks it to the length the module reports, so a
// 20-byte id read with room 256 leaves 20 bytes. False when the call fails (including a value too
// big for the buffer), the module reports the value unavailable, or the length exceeds room.
bool ReadAttribute(const P11Slot& slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG room, Bytes* out) {
  out->assign(room, 0);
  CK_ATTRIBUTE attribute = {type, out->data(), room};
  if (slot.functions->C_GetAttributeValue(slot.session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > room)
    return false;
  out->resize(attribute.ulValueLen);
  return true;
}

// A certificate without a keyUsage extension yields 0, so it lists no kinds and no non-repudiation
// bit.
uint32_t KeyUsage(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) ? X509_get_key_usage(cert) : 0;
}

std::string SubjectText(X509* cert) {
  char text[P11_SUBJECT_SIZE] = {};
  X509NameToDN(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

// Big-endian bytes without leading zeros; empty when the key lacks the parameter.
Bytes BigNumberParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  Bytes bytes;
  if (EVP_PKEY_get_bn_param(key, name, &number)) {
    bytes.resize(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
  }
  BN_free(number);
  return bytes;
}

// One search that takes at most one object.
CK_RV FindOne(const P11Slot& slot, CK_ATTRIBUTE* search, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  *object = 0;
  CK_RV rv = slot.functions->C_FindObjectsInit(slot.session, search, count);
  if (rv != CKR_OK) return rv;
  CK_ULONG found = 0;
  rv = slot.functions->C_FindObjects(slot.session, object, 1, &found);
  // Final runs whenever Init succeeded, so the search never stays open; an error from
  // C_FindObjects takes precedence over Final's result.
  CK_RV final = slot.functions->C_FindObjectsFinal(slot.session);
  if (rv == CKR_OK && !found) *object = 0;
  return rv != CKR_OK ? rv : final;
}

// The private key of the certificate: by its RSA modulus and exponent, by the modulus alone, or,
// for a module that refuses those templates, by the certificate's id.
CK_RV FindPrivateKey(const P11Slot& slot, X509* cert, const Bytes& id, CK_OBJECT_HANDLE* key) {
  *key = 0;
  EVP_PKEY* publicKey = X509_get0_pubkey(cert);
  // A non-RSA certificate returns CKR_OK with key 0, so LoadAll drops it.
  if (!publicKey || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) return CKR_OK;
  Bytes modulus = BigNumberParam(publicKey, OSSL_PKEY_PARAM_RSA_N);
  Bytes exponent = BigNumberParam(publicKey, OSSL_PKEY_PARAM_RSA_E);
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE byKey[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_KEY_TYPE, &keyType, sizeof keyType},
      {CKA_MODULUS, modulus.data(), modulus.size()},
      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
  };
  CK_RV rv = FindOne(slot, byKey, 4, key);
  // When the full template finds nothing, a count of 3 drops CKA_PUBLIC_EXPONENT, the last entry,
  // and searches by modulus alone.
  if (rv == CKR_OK && !*key) rv = FindOne(slot, byKey, 3, key);
  // Only CKR_ATTRIBUTE_TYPE_INVALID leads to the id search, and only for a certificate that kept
  // an id; other errors are returned as they are.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID && !id.empty()) {
    CK_ATTRIBUTE byId[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
    };
    rv = FindOne(slot, byId, 3, key);
  }
  return rv;
}

// The caller frees the result; null when the key has no RSA modulus.
BIGNUM* ModulusOf(X509* cert) {
  BIGNUM* modulus = nullptr;
  EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_RSA_N, &modulus);
  return modulus;
}

// Reads the certificates; false when a search call failed.
bool ReadCertificates(int index, std::vector<Found>* found) {
  P11Slot& slot = SlotAt(index);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
  if (slot.functions->C_FindObjectsInit(slot.session, search, 2) != CKR_OK) return false;
  int number = 0;
  bool ok = true;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    if (slot.functions->C_FindObjects(slot.session, &object, 1, &count) != CKR_OK) {
      ok = false;
      break;
    }
    if (!count) break;
    Bytes value, id;
    // A certificate whose value cannot be read or parsed is skipped without ending the search.
    if (!ReadAttribute(slot, object, CKA_VALUE, VALUE_ROOM, &value)) continue;
    const unsigned char* p = value.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(value.size()));
    if (!cert) continue;
    // A failed id read leaves the id empty rather than dropping the certificate.
    if (found->size() < MAX_IDS && !ReadAttribute(slot, object, CKA_ID, ID_ROOM, &id)) id.clear();
    // Purpose -1 makes OpenSSL compute the extension flags that the next line and KeyUsage read.
    X509_check_purpose(cert, -1, 0);
    const uint32_t flags = X509_get_extension_flags(cert);
    // CA certificates go to the chain stack, which owns them; they skip the subject check and the
    // numbering.
    if ((flags & EXFLAG_BCONS) && (flags & EXFLAG_CA)) {
      sk_X509_push(slot.chain, cert);
      continue;
    }
    const uint32_t usage = KeyUsage(cert);
    std::string kinds;
    if (usage & KU_DIGITAL_SIGNATURE) kinds += ",Firma Digitale";
    if (usage & KU_NON_REPUDIATION) kinds += ",Firma Qualificata";
    if (usage & KU_KEY_ENCIPHERMENT) kinds += ",Cifra";
    const std::string subject = SubjectText(cert);
    ModuleLog(TRACE_LEVEL, TRACE_CODE, "Chiave n.%d tipo:%s DN:%s ", ++number, kinds.c_str(), subject.c_str());
    // A non-empty required subject keeps only certificates whose DN matches it, ignoring case; the
    // others are freed.
    if (slot.requiredSubject[0] && strcasecmp(slot.requiredSubject, subject.c_str()) != 0) {
      ModuleLog(TRACE_LEVEL, TRACE_CODE, "Wrong Cert! Required for DN:[%s]", slot.requiredSubject);
      X509_free(cert);
      continue;
    }
    found->push_back({cert, found->size() < MAX_IDS ? id : Bytes()});
  }
  // Final runs even after a failed C_FindObjects so the session's search ends; what was collected
  // is still returned to LoadAll.
  if (slot.functions->C_FindObjectsFinal(slot.session) != CKR_OK) ok = false;
  return ok;
}

void LoadAll(int index) {
  P11Slot& slot = SlotAt(index);
  // Old stacks go to slot.retired rather than being freed, so their certificates stay allocated
  // until FreeRetired runs.
  slot.keyRefs.clear();
  if (slot.certs) slot.retired.push_back(slot.certs);
  if (slot.chain) slot.retired.push_back(slot.chain);
  slot.certs = sk_X509_new_null();
  slot.chain = sk_X509_new_null();

  std::vector<Found> found;
  bool searched = ReadCertificates(index, &found);
  for (Found& entry : found) {
    CK_OBJECT_HANDLE key = 0;
    // After the first failing key search no further searches run, so every later certificate keeps
    // key 0 and is freed.
    if (searched && FindPrivateKey(slot, entry.cert, entry.id, &key) != CKR_OK) searched = false;
    if (!key) {
      // Never handed out: a certificate whose key is not on the token is not offered.
      X509_free(entry.cert);
      continue;
    }
    auto ref = std::make_unique<P11KeyRef>();
    ref->key = key;
    ref->slot = index;
    ref->nonRepudiation = (KeyUsage(entry.cert) & KU_NON_REPUDIATION) ? KU_NON_REPUDIATION : 0;
    ref->modulus = ModulusOf(entry.cert);
    // Fails for a non-RSA key; the unique_ptr then destroys ref at the end of the iteration.
    if (!AttachKeyRef(entry.cert, ref.get())) {
      X509_free(entry.cert);
      continue;
    }
    ModuleLog(TRACE_LEVEL, TRACE_CODE, "Found key for cert DN:%s ", SubjectText(entry.cert).c_str());
    // The certificate's RSA key now points at this reference, which slot.keyRefs owns.
    slot.keyRefs.push_back(std::move(ref));
    sk_X509_push(slot.certs, entry.cert);
  }
}

// Each reference finds the listed certificate with the same modulus and searches its key with an
// empty id, so the id search never runs here; no matching certificate or a failed search leaves
// key 0.
void FindKeysAgain(int index) {
  P11Slot& slot = SlotAt(index);
  for (const auto& ref : slot.keyRefs) {
    X509* cert = nullptr;
    for (int i = 0; i < sk_X509_num(slot.certs) && !cert; ++i) {
      BIGNUM* modulus = ModulusOf(sk_X509_value(slot.certs, i));
      if (modulus && BN_cmp(modulus, ref->modulus) == 0) cert = sk_X509_value(slot.certs, i);
      BN_free(modulus);
    }
    CK_OBJECT_HANDLE key = 0;
    if (cert && FindPrivateKey(slot, cert, Bytes(), &key) != CKR_OK) key = 0;
    ref->key = key;
  }
}

}  // namespace

void LoadTokenObjects(int index, P11ObjectLoad what) {
  P11Slot& slot = SlotAt(index);
  // Without a session or function list the slot's objects stay unchanged.
  if (!slot.session || !slot.functions) return;
  if (what == OBJECTS_KEYS)
    FindKeysAgain(index);
  else
    LoadAll(index);
}
