#include "service/BusPaths.h"

#include "VtrSecurityWrapper.h"

namespace wrapperservice {

namespace {

constexpr int INPUT_REFUSED = 20100;
constexpr int OUTPUT_REFUSED = 20101;

// The operations whose options name a stylesheet.
constexpr int OP_XML_SIGN = 4, OP_XML_SIGN_QUALIFIED = 5;
constexpr int OP_SIGN = 0, OP_SIGN_QUALIFIED = 3;
constexpr int KIND_TIME_STAMP_TOKEN = 3;

bool IsRelative(const QString& path) { return !path.isEmpty() && !path.startsWith(u'/'); }

// Whether the envelope at path holds no content of its own: a detached signature or a token.
bool ReadsContentBeside(const QString& path, bool tokenToo) {
  int encoding = 0, kind = 0, detached = 0;
  const QByteArray name = path.toUtf8();
  if (::GetFileTypeP7(name.constData(), -1, &encoding, &kind, &detached) != 0) return false;
  return detached != 0 || (tokenToo && kind == KIND_TIME_STAMP_TOKEN);
}

}  // namespace

int RefusedCreatePaths(const QString& input, const QString& output, int op, int addsign, const QString& options) {
  if (IsRelative(input)) return INPUT_REFUSED;
  if (IsRelative(output)) return OUTPUT_REFUSED;
  if (!IsRelative(options)) return 0;
  if (op == OP_XML_SIGN || op == OP_XML_SIGN_QUALIFIED) return INPUT_REFUSED;
  // A signer added to a detached envelope reads its content from the file the options name;
  // anywhere else the options are words ("detach", a list of recipients).
  if ((op == OP_SIGN || op == OP_SIGN_QUALIFIED) && addsign != 0 && ReadsContentBeside(input, false))
    return INPUT_REFUSED;
  return 0;
}

int RefusedOpenPaths(const QString& input, const QString& output) {
  if (IsRelative(input)) return INPUT_REFUSED;
  if (!IsRelative(output)) return 0;
  return ReadsContentBeside(input, true) ? INPUT_REFUSED : OUTPUT_REFUSED;
}

int RefusedInputPath(const QString& input) { return IsRelative(input) ? INPUT_REFUSED : 0; }

}  // namespace wrapperservice
