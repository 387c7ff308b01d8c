// Opening a file that someone outside the program named. A FIFO would block the reader until a
// writer comes, a device may never end: either would hang a server's one worker, so only a
// regular file is ever opened, without waiting, and read up to a bound the caller states.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/types.h>

class QByteArray;
class QString;

namespace platform {

// Refuse where the name must be the file itself (a link there could point anywhere).
enum class OutsideLinks { FOLLOW, REFUSE };

// A descriptor open for reading (close-on-exec, blocking again) on the regular file at path, and
// its size in size when given; -1 with errno set when the path cannot be opened or names anything
// but a regular file (EINVAL then, whether or not it could be opened). The files of the kernel's
// pseudo file systems (proc, sysfs, cgroup, tracefs, securityfs, configfs...) count as no regular
// file: they say regular, but hold no content of a fixed size.
int OpenOutsideFile(const char* path, OutsideLinks links = OutsideLinks::FOLLOW, int64_t* size = nullptr);

// Whether path (links followed) lies on one of the kernel's pseudo file systems, where no
// document is read or written.
bool OnKernelFileSystem(const char* path);

// Whether OpenOutsideFile opens path (the descriptor is closed at once): a file that can be opened
// for reading, the test before asking whether an existing output may be replaced.
bool CanOpenOutsideFile(const char* path, OutsideLinks links = OutsideLinks::FOLLOW);
bool CanOpenOutsideFile(const QString& path, OutsideLinks links = OutsideLinks::FOLLOW);

// The regular-file test without opening (and without the pseudo-file test): lstat when links are
// refused, stat otherwise.
bool IsRegularFile(const char* path, OutsideLinks links = OutsideLinks::FOLLOW);

// OpenOutsideFile as an OpenSSL stream for reading (PEM files), which closes the descriptor when
// freed; null when OpenOutsideFile refuses the path.
BIO* OpenOutsideStream(const char* path, OutsideLinks links = OutsideLinks::FOLLOW);

enum class ReadOutcome { DONE, UNREADABLE, TOO_LARGE };

// The whole content of the regular file at path, at most maxBytes (a file that grows past the
// bound while it is read is refused too). content is emptied on any outcome but DONE.
ReadOutcome ReadOutsideFile(const char* path, int64_t maxBytes, std::string& content,
                            OutsideLinks links = OutsideLinks::FOLLOW);
ReadOutcome ReadOutsideFile(const char* path, int64_t maxBytes, QByteArray& content,
                            OutsideLinks links = OutsideLinks::FOLLOW);

}  // namespace platform
