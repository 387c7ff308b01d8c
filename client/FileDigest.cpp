#include "client/FileDigest.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kdl {

namespace {
constexpr size_t READ_SIZE = 64 * 1024;
}

int ComputeFileSha1(const QString& path, QByteArray& digest)
{
    digest.clear();
    const int fd = open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1;
    std::vector<unsigned char> buffer(READ_SIZE);
    while (ok) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        ok = EVP_DigestUpdate(context.get(), buffer.data(), size_t(got)) == 1;
    }
    close(fd);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), value, &length) != 1) return -1;
    digest = QByteArray(reinterpret_cast<const char*>(value), int(length));
    return 0;
}

bool IsFileUnchanged(const QString& path, const QByteArray& digest)
{
    QByteArray now;
    return !digest.isEmpty() && ComputeFileSha1(path, now) == 0 && now == digest;
}

}  // namespace kdl
