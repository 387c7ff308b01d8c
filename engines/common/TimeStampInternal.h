// What the time-stamp client's sources share and nobody else needs.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>

namespace tsclient {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* object) const
    {
        Free(object);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using TsReqPtr = Owned<TS_REQ, TS_REQ_free>;
using TsRespPtr = Owned<TS_RESP, TS_RESP_free>;
using TstInfoPtr = Owned<TS_TST_INFO, TS_TST_INFO_free>;
using ImprintPtr = Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using X509Ptr = Owned<X509, X509_free>;

// Data as the client reads it: length > 0 a read-only memory stream over the buffer, otherwise
// data is a file path opened for binary reading. Null when it cannot be opened.
BioPtr OpenData(const void* data, int length);

// Feeds all of data to an initialised digest, in blocks of 64 KiB; false on a read error.
bool DigestAll(BIO* data, EVP_MD_CTX* digest);

}  // namespace tsclient
