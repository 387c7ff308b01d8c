/*
 * Wraps the security library's C-style calls for scripts. Most methods take the recursive mutex
 * and return NOT_STARTED when the library is not running. Each turns optional strings into null or
 * counted arguments, and records the call's code, error text, XML report and output as the
 * object's last results. Memory the library hands back sits in LibraryBuffer, so it is released
 * through the library on every path. Buffer calls clear the last output before they run, while
 * file calls keep it.
 */
#include "toolkit/KDLToolkit.h"

#include <algorithm>
#include <limits>

#include "VtrSecurityWrapper.h"
#include "platform/MessageBox.h"
#include "toolkit/ToolkitBasket.h"
#include "toolkit/ToolkitProcess.h"

namespace toolkit {
namespace {

constexpr int ERROR_TEXT_SIZE = 1024;
constexpr int CONFIG_VALUE_SIZE = 1024;
constexpr int USER_NAME_SIZE = 512;
// Digital signature or non-repudiation.
constexpr int SIGNING_KEY_USAGE = 192;

// No value becomes a null pointer, while an empty string still passes a valid empty C string.
const char* OrNull(const Text& text) { return text ? text->c_str() : nullptr; }

// A buffer argument: empty content counts as missing.
bool HasBytes(const Text& buffer) { return buffer && !buffer->empty(); }

int Length(const Text& buffer) { return buffer ? static_cast<int>(buffer->size()) : 0; }

// A buffer the library allocated, released through the library.
struct LibraryBuffer {
  // Null until the library fills it; it is released at scope exit whichever way the method leaves.
  char* data = nullptr;
  ~LibraryBuffer() { SafeDeleteCharArray(data); }
};

std::string ErrorText(long code) {
  // Zeroed so the text is empty if the library writes nothing.
  char text[ERROR_TEXT_SIZE] = {};
  ErrGetString(static_cast<int>(code), text, sizeof text);
  return text;
}

// A script's addsign as the library's int: a value beyond an int stays beyond the modes there
// are, where cutting its high bits could make it one of them.
int AddSignMode(long addsign) {
  // For example, 5000000000 becomes 2147483647 instead of wrapping round.
  return static_cast<int>(std::clamp<long>(addsign, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The time stamp and the CRL request that a script's ts value asks for.
bool WantsTimeStamp(long ts) { return ts == 1 || ts == 2; }
// ts 2 asks for both a time stamp and a CRL; 1 asks only for the time stamp, 3 only for the CRL,
// and any other value for neither.
bool WantsCrl(long ts) { return ts == 2 || ts == 3; }

}  // namespace

CKDLToolkit::CKDLToolkit() = default;
CKDLToolkit::~CKDLToolkit() = default;

// Resets the code, error text and report before a call, so none of them shows an earlier call's
// values.
void CKDLToolkit::ClearLast(bool keepOutput) {
  lastCode_ = 0;
  lastError_.clear();
  lastXml_.clear();
  if (!keepOutput) lastOut_.clear();
}

// A null report leaves outxml untouched, and lastXml_ stays as ClearLast left it.
void CKDLToolkit::KeepReport(const char* report, Text* outxml) {
  if (!report) return;
  lastXml_ = report;
  if (outxml) *outxml = lastXml_;
}

void CKDLToolkit::SetLastResult(long code) {
  lastCode_ = code;
  lastError_ = ErrorText(code);
}

// Takes no lock and makes no started check; StartLibrary's code is returned without being recorded
// as a last result.
long CKDLToolkit::Init(HWND hwnd, const Text& conffile) { return StartLibrary(hwnd, OrNull(conffile)); }

long CKDLToolkit::Logon(const Text& enginename, const Text& param, const Text& password, const Text& dn) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  // Flags 1: authenticate again on an open session of the key named rather than reuse it; another
  // key named is logged in to.
  const long result = Login(1, OrNull(enginename), OrNull(param), OrNull(password), OrNull(dn));
  // Only success sets the flag, so a failed login leaves the flag as an earlier one set it.
  if (result == 0) loggedIn_ = 1;
  return result;
}

void CKDLToolkit::Logout() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return;
  ::Logout();
  loggedIn_ = 0;
}

long CKDLToolkit::P7CreateBuffer(const Text& inbuff, Text* outbuff, long op, const Text& detachorlist, long ts,
                                 long addsign, long smime, long format, Text* outxml) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  ClearLast();
  long result = MISSING_INPUT;
  // Missing or empty input skips the library, and MISSING_INPUT is still recorded through
  // SetLastResult.
  if (HasBytes(inbuff)) {
    LibraryBuffer output, report;
    int outLen = 0;
    result = Pkcs7CreateBuffer(inbuff->data(), Length(inbuff), &output.data, &outLen, static_cast<int>(op),
                               OrNull(detachorlist), Length(detachorlist), WantsTimeStamp(ts),
                               AddSignMode(addsign), WantsCrl(ts), static_cast<int>(smime),
                               static_cast<int>(format), &report.data, 0);
    // Output is kept only when it is non-empty, and it is copied with its length so embedded NULs
    // survive in lastOut_.
    if (output.data && outLen > 0) {
      lastOut_.assign(output.data, static_cast<size_t>(outLen));
      if (outbuff) *outbuff = lastOut_;
    }
    KeepReport(report.data, outxml);
  }
  SetLastResult(result);
  return result;
}

long CKDLToolkit::P7CreateFile(const Text& inbuff, const Text& outbuff, long op, const Text& detachorlist, long ts,
                               long addsign, long smime, long format, Text* outxml) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  // The last output stays: it belongs to the last buffer operation.
  ClearLast(true);
  long result = MISSING_INPUT;
  // A file call needs only a path, so an empty string still reaches the library; only no value
  // counts as MISSING_INPUT.
  if (inbuff) {
    LibraryBuffer report;
    result = Pkcs7CreateFile(inbuff->c_str(), OrNull(outbuff), static_cast<int>(op), OrNull(detachorlist),
                             WantsTimeStamp(ts), AddSignMode(addsign), WantsCrl(ts), static_cast<int>(smime),
                             static_cast<int>(format), &report.data, 0);
    KeepReport(report.data, outxml);
  }
  SetLastResult(result);
  return result;
}

long CKDLToolkit::P7OpenBuffer(const Text& inbuff, Text* outbuff, long onelevel, Text* outxml, long /*format*/) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  ClearLast();
  long result = MISSING_INPUT;
  if (HasBytes(inbuff)) {
    // A token or a detached signature is checked against the content the caller gave. That
    // content stays the caller's: the library only reads it, and what comes back in its place is
    // the library's own.
    std::string given;
    int encoding = 0, kind = 0, detached = 0;
    // The probe is given the buffer's length, so the bytes count as content. Kind 3 or the
    // detached flag means the caller's outbuff holds the covered content, which is copied into
    // given.
    if (::GetFileTypeP7(inbuff->data(), Length(inbuff), &encoding, &kind, &detached) == 0 && (kind == 3 || detached) &&
        outbuff && HasBytes(*outbuff))
      given = **outbuff;
    // An empty given passes no content: a null pointer with length 0.
    char* content = given.empty() ? nullptr : given.data();
    int contentLen = static_cast<int>(given.size());
    LibraryBuffer report;
    result = Pkcs7OpenBuffer(inbuff->data(), Length(inbuff), &content, &contentLen, static_cast<int>(onelevel),
                             &report.data);
    // A pointer other than given's is content the library allocated, and produced releases it.
    // Otherwise the library left the caller's content in place, which becomes the last output
    // while outbuff is left as it was.
    if (content && content != given.data()) {
      LibraryBuffer produced{content};
      if (contentLen > 0) {
        lastOut_.assign(content, static_cast<size_t>(contentLen));
        if (outbuff) *outbuff = lastOut_;
      }
    } else if (content && contentLen > 0) {
      lastOut_ = given;
    }
    KeepReport(report.data, outxml);
  }
  SetLastResult(result);
  return result;
}

long CKDLToolkit::P7OpenFile(const Text& inbuff, const Text& outbuff, long onelevel, Text* outxml, long /*format*/) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  ClearLast(true);
  long result = MISSING_INPUT;
  if (inbuff) {
    LibraryBuffer report;
    result = Pkcs7OpenFile(inbuff->c_str(), OrNull(outbuff), static_cast<int>(onelevel), &report.data);
    KeepReport(report.data, outxml);
  }
  SetLastResult(result);
  return result;
}

long CKDLToolkit::WipeFile(const Text& inbuff) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  const long result = inbuff ? Wipe(inbuff->c_str()) : MISSING_INPUT;
  SetLastResult(result);
  return result;
}

long CKDLToolkit::GetFileTypeP7(const Text& inbuff, long* format, long* type, long* detached) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  // A format of -1 passes the byte length; otherwise a length of -1 marks inbuff as a path.
  const bool content = format && *format == -1;
  int encoding = 0, kind = 0, isDetached = 0;
  const long result = inbuff ? ::GetFileTypeP7(inbuff->data(), content ? Length(inbuff) : -1, &encoding, &kind,
                                               &isDetached)
                             : MISSING_INPUT;
  if (format) *format = encoding;
  if (type) *type = kind;
  if (detached) *detached = isDetached;
  SetLastResult(result);
  // One number that tells all three to a script that reads only the last code; the text is the
  // call's own.
  lastCode_ = kind + 100L * encoding + 1000L * isDetached;
  return result;
}

long CKDLToolkit::InstallCerts() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  // The library's code is returned without being recorded as a last result.
  return ::InstallCerts(0);
}

// Does nothing beyond the started check.
long CKDLToolkit::RequestCerts() { return LibraryStarted() ? 0 : NOT_STARTED; }

std::string CKDLToolkit::Error2String(long err) { return ErrorText(err); }

unsigned long CKDLToolkit::GetConfValue(const Text& key, const Text& name, Text* val) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return NOT_STARTED;
  char value[CONFIG_VALUE_SIZE] = {};
  const int result = ReadConfig(OrNull(key), OrNull(name), value, sizeof value, nullptr, nullptr);
  // val gets a value only when the library wrote a non-empty string, and the code comes back
  // unsigned with the last results left as they were.
  if (value[0] && val) *val = value;
  return static_cast<unsigned long>(result);
}

void CKDLToolkit::ShowAddressBook() {
  if (LibraryStarted()) ::ShowAddressBook();
}

void CKDLToolkit::ShowUserCertsList() {
  if (LibraryStarted()) ViewUserCertsList();
}

void CKDLToolkit::ShowUserFinger() { ShowUserCertsList(); }

void CKDLToolkit::Test() {
  if (LibraryStarted()) ViewProperty();
}

void CKDLToolkit::ChangePin() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return;
  // Clears only the code and the error text; the report and the output stay.
  lastCode_ = 0;
  lastError_.clear();
}

void CKDLToolkit::UnblockPin() {
  // Through the library, which owns the process's one GUI (or, without a display, logs the text).
  GetStringRes(2, nullptr, nullptr, "Non disponibile.|Security Wrapper Alert", nullptr, platform::MB_OK);
}

void CKDLToolkit::ChangePuk() { UnblockPin(); }

// On failure the code is the library's, but the text is a fixed message instead of ErrGetString's.
Text CKDLToolkit::UserName(int keyUsage) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!LibraryStarted()) return std::nullopt;
  lastCode_ = 0;
  lastError_.clear();
  char name[USER_NAME_SIZE] = {};
  const int result = GetUserDName(keyUsage, name, sizeof name);
  if (result == 0) return std::string(name);
  lastCode_ = result;
  lastError_ = "Error retrieving user name";
  return std::nullopt;
}

// 192 = 0x80 | 0x40, the digital-signature and non-repudiation bits of the X.509 key usage.
Text CKDLToolkit::UserDN() { return UserName(SIGNING_KEY_USAGE); }

Text CKDLToolkit::UserDNExt(int type) { return UserName(type); }

long CKDLToolkit::IsLogged() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Any value other than 1 reads as not logged in.
  return loggedIn_ == 1 ? 1 : 0;
}

long CKDLToolkit::LastErrorCode() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lastCode_;
}

std::string CKDLToolkit::LastErrorString() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The copy goes through c_str(), so the returned text stops at the first NUL.
  return lastError_.c_str();
}

std::string CKDLToolkit::LastXMLString() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lastXml_.c_str();
}

std::string CKDLToolkit::LastOutString() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lastOut_.c_str();
}

}  // namespace toolkit
