#include "library/signature/VerificationMark.h"

#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

namespace {

const ASN1_OBJECT* MarkObject()
{
    // Created once and never freed: the object is compared against for the life of the process.
    static const ASN1_OBJECT* const object = OBJ_txt2obj(VERIFICATION_MARK_OID, 1);
    return object;
}

}  // namespace

bool HasVerificationMark(const X509* cert)
{
    const ASN1_OBJECT* mark = MarkObject();
    if (!cert || !mark) return false;
    // The getter takes a non-const certificate but only reads.
    STACK_OF(ASN1_OBJECT)* rejected = X509_get0_reject_objects(const_cast<X509*>(cert));
    for (int i = 0; i < sk_ASN1_OBJECT_num(rejected); ++i) {
        if (OBJ_cmp(sk_ASN1_OBJECT_value(rejected, i), mark) == 0) return true;
    }
    return false;
}

bool SetVerificationMark(X509* cert)
{
    const ASN1_OBJECT* mark = MarkObject();
    if (!cert || !mark) return false;
    if (HasVerificationMark(cert)) return true;
    return X509_add1_reject_object(cert, mark) == 1;
}
