#include "service/BusPaths.h"

#include <QFile>

#include <unistd.h>

#include <cerrno>

#include "VtrSecurityWrapper.h"
#include "platform/AtomicOutput.h"
#include "platform/OutsideFile.h"

namespace wrapperservice {

namespace {

constexpr int INPUT_REFUSED = 20100;
constexpr int OUTPUT_REFUSED = 20101;

// The operations whose options name a stylesheet.
constexpr int OP_XML_SIGN = 4, OP_XML_SIGN_QUALIFIED = 5;
constexpr int OP_SIGN = 0, OP_SIGN_QUALIFIED = 3;
constexpr int KIND_TIME_STAMP_TOKEN = 3;

bool IsRelative(const QString& path) { return !path.isEmpty() && !path.startsWith(u'/'); }

// Something is at path that is no file to read (a FIFO, a device, a folder, a kernel file), as the
// library judges its inputs.
bool IsNoFileToRead(const QString& path) {
  if (path.isEmpty()) return false;
  const int fd = platform::OpenOutsideFile(QFile::encodeName(path).constData());
  if (fd >= 0) close(fd);
  return fd < 0 && errno == EINVAL;
}

// The output is something a finished file may not replace, or the input itself.
bool MayNotReplace(const QString& output, const QString& input) {
  return !output.isEmpty() &&
         !platform::MayReplace(QFile::encodeName(output).toStdString(), QFile::encodeName(input).toStdString());
}

// Whether the envelope at path holds no content of its own: a detached signature or a token.
bool ReadsContentBeside(const QString& path, bool tokenToo) {
  int encoding = 0, kind = 0, detached = 0;
  const QByteArray name = path.toUtf8();
  if (::GetFileTypeP7(name.constData(), -1, &encoding, &kind, &detached) != 0) return false;
  return detached != 0 || (tokenToo && kind == KIND_TIME_STAMP_TOKEN);
}

}  // namespace

int RefusedCreatePaths(const QString& input, const QString& output, int op, int addsign, const QString& options) {
  if (IsRelative(input) || IsNoFileToRead(input)) return INPUT_REFUSED;
  if (IsRelative(output) || MayNotReplace(output, input)) return OUTPUT_REFUSED;
  if (options.isEmpty() || (!IsRelative(options) && !IsNoFileToRead(options))) return 0;
  if (op == OP_XML_SIGN || op == OP_XML_SIGN_QUALIFIED) return INPUT_REFUSED;
  // A signer added to a detached envelope reads its content from the file the options name;
  // anywhere else the options are words ("detach", a list of recipients).
  if ((op == OP_SIGN || op == OP_SIGN_QUALIFIED) && addsign != 0 && ReadsContentBeside(input, false))
    return INPUT_REFUSED;
  return 0;
}

int RefusedOpenPaths(const QString& input, const QString& output) {
  if (IsRelative(input) || IsNoFileToRead(input)) return INPUT_REFUSED;
  if (output.isEmpty()) return 0;
  const bool unreadable = IsRelative(output) || IsNoFileToRead(output);
  if (!unreadable && !MayNotReplace(output, input)) return 0;
  // The second path is data to read when the input carries no content of its own, else the output.
  if (ReadsContentBeside(input, true)) return unreadable ? INPUT_REFUSED : 0;
  return OUTPUT_REFUSED;
}

int RefusedInputPath(const QString& input) { return IsRelative(input) ? INPUT_REFUSED : 0; }

}  // namespace wrapperservice
