#include "library/signature/VerificationMark.h"

#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <cstring>

// The mark is compared by its dotted text and created when it is set, so that no module keeps
// an object of its own: an engine module can be unloaded without leaving one behind.

bool HasVerificationMark(const X509* cert)
{
    if (!cert) return false;
    // The getter takes a non-const certificate but only reads.
    STACK_OF(ASN1_OBJECT)* rejected = X509_get0_reject_objects(const_cast<X509*>(cert));
    for (int i = 0; i < sk_ASN1_OBJECT_num(rejected); ++i) {
        char text[128];
        const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(rejected, i), 1);
        if (length > 0 && static_cast<size_t>(length) < sizeof text && strcmp(text, VERIFICATION_MARK_OID) == 0)
            return true;
    }
    return false;
}

bool SetVerificationMark(X509* cert)
{
    if (!cert) return false;
    if (HasVerificationMark(cert)) return true;
    ASN1_OBJECT* mark = OBJ_txt2obj(VERIFICATION_MARK_OID, 1);
    const bool set = mark && X509_add1_reject_object(cert, mark) == 1;
    ASN1_OBJECT_free(mark);
    return set;
}
