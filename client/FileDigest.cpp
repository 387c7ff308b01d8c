/*
 * Streams a file through OpenSSL's SHA-1 in 64 KiB reads and compares the result with a digest
 * taken earlier. The descriptor closes itself through a small RAII holder and the digest context
 * through unique_ptr, so every early return releases both. IsFileUnchanged recomputes the digest
 * and treats any error as a change.
 */
#include "client/FileDigest.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/OutsideFile.h"

namespace kdl {

namespace {
constexpr size_t READ_SIZE = 64 * 1024;

struct Descriptor {
    int fd;
    ~Descriptor() { if (fd >= 0) close(fd); }
};
}  // namespace

int ComputeFileSha1(const QString& path, QByteArray& digest)
{
    // Cleared first, so every failing return leaves digest empty.
    digest.clear();
    // A document swapped for a FIFO must fail here, not wait for a writer.
    const Descriptor file{platform::OpenOutsideFile(path.toUtf8().constData())};
    if (file.fd < 0) return -1;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) return SHA1_NO_CONTEXT;
    if (EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return SHA1_NO_HASH;
    std::vector<unsigned char> buffer(READ_SIZE);
    for (;;) {
        const ssize_t got = read(file.fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), size_t(got)) != 1) return SHA1_NOT_HASHED;
    }
    const int size = EVP_MD_CTX_get_size(context.get());
    // Guards the fixed-size buffer below, since a size above EVP_MAX_MD_SIZE would overflow value.
    if (size <= 0 || size > EVP_MAX_MD_SIZE) return SHA1_NO_LENGTH;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &length) != 1 || int(length) != size) return SHA1_NO_VALUE;
    digest = QByteArray(reinterpret_cast<const char*>(value), int(length));
    return 0;
}

bool IsFileUnchanged(const QString& path, const QByteArray& digest)
{
    QByteArray now;
    return !digest.isEmpty() && ComputeFileSha1(path, now) == 0 && now == digest;
}

}  // namespace kdl
