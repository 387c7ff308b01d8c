/*
 * Serves the wrapper's bus interface: most members call Queue, which takes the incoming message,
 * delays the reply and posts a job for the caller to the service. The job's QVariantList becomes
 * the reply once FinishCall decides whether the call's outputs stand. A few members answer at once
 * through AnswerNow, and members with no implementation go through NotAvailable. The last code,
 * text, XML report and output are kept under mutex_ because jobs write them while the getters may
 * read them from elsewhere. A queued member's own return value is never what the caller receives.
 */
#include "service/QVWrapperCom.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMessageBox>

#include <optional>
#include <string>

#include "VtrSecurityWrapper.h"
#include "platform/MessageBox.h"
#include "service/BusFailure.h"
#include "service/BusPaths.h"
#include "service/BusLimits.h"
#include "service/ClientRegistry.h"
#include "service/LibraryText.h"
#include "service/WrapperService.h"

namespace wrapperservice {

namespace {

// An empty string from the bus stands for null.
using Text = std::optional<std::string>;
// An empty QString becomes nullopt, so Ptr hands the library nullptr. For example "" gives
// nullptr, while "a.p7m" gives a pointer to "a.p7m".
Text TextIn(const QString& s) {
  if (s.isEmpty()) return std::nullopt;
  return s.toStdString();
}
// The pointer lives only as long as t does. That is why Logon keeps its Text values in named
// locals, and why Login relies on the temporaries lasting to the end of the call expression.
const char* Ptr(const Text& t) { return t ? t->c_str() : nullptr; }

// The ts argument of the creation members as the library's two flags.
int TimestampFlag(int ts) { return ts == 1 || ts == 2 ? 1 : 0; }
// Worked through both flags: ts 0 gives (0,0), 1 gives (1,0), 2 gives (1,1), 3 gives (0,1), and
// any other value gives (0,0).
int CrlFlag(int ts) { return ts == 2 || ts == 3 ? 1 : 0; }

// Used as the title of every "not available" box.
const char* const ALERT_CAPTION = "Security Wrapper Alert";

// The library's code for an output that could not be written: an output the bus cannot carry
// back is one.
constexpr int OUTPUT_NOT_WRITTEN = 20106;

// Sent as a named error reply, so the caller gets an error instead of the member's values.
void RefuseClosing(QDBusConnection bus, const QDBusMessage& call) {
  bus.send(call.createErrorReply(wrapperbus::CLOSING_ERROR_NAME, "Il servizio di firma si sta chiudendo"));
}

// Nothing is sent when the caller asked for no reply. A reply that does not fit, or that the bus
// refuses to send, is replaced by a LimitsExceeded error.
void SendReply(QDBusConnection bus, const QDBusMessage& call, const QVariantList& values) {
  if (!call.isReplyRequired()) return;
  // The bus library ends a process that sends past its limits: such a reply becomes an error.
  if (!wrapperbus::FitsOneReply(values) || !bus.send(call.createReply(values)))
    bus.send(call.createErrorReply(QDBusError::LimitsExceeded, "La risposta supera i limiti del bus"));
}

}  // namespace

// service_ is a reference, so the service must outlive this object and every job it queues.
CQVWrapperCom::CQVWrapperCom(CQVWrapperService& service, QObject* parent) : QObject(parent), service_(service) {}

// The getters lock mutex_ because queued jobs write these fields from the worker.
int CQVWrapperCom::lastErrorCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastErrorCode_;
}
QString CQVWrapperCom::lastErrorString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastErrorString_;
}
QString CQVWrapperCom::lastXMLString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastXMLString_;
}
// The output is cut at its first NUL byte, so stored bytes "ab\0cd" come back as "ab".
QByteArray CQVWrapperCom::lastOutString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const qsizetype zero = lastOutString_.indexOf('\0');
  return zero < 0 ? lastOutString_ : lastOutString_.left(zero);
}

// With alsoOutput false the last buffer output survives, which is what the file members ask for.
void CQVWrapperCom::ResetLastResult(bool alsoOutput) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastErrorCode_ = 0;
  lastErrorString_.clear();
  lastXMLString_.clear();
  if (alsoOutput) lastOutString_.clear();
}

// The error text is fetched before taking the lock, so the service is never called while mutex_ is
// held.
void CQVWrapperCom::SetLastResult(int code) {
  const QString text = QString::fromStdString(service_.ErrorText(code));
  std::lock_guard<std::mutex> lock(mutex_);
  lastErrorCode_ = code;
  lastErrorString_ = text;
}

// Takes ownership of xml and frees it. A null report returns empty text and leaves the previous
// lastXMLString_ in place.
QString CQVWrapperCom::TakeReport(char* xml) {
  if (!xml) return {};
  QString text = LibraryText(xml);
  ::SafeDeleteCharArray(xml);
  std::lock_guard<std::mutex> lock(mutex_);
  lastXMLString_ = text;
  return text;
}

// message() and connection() are valid only while the call is being dispatched, so they are copied
// out here. setDelayedReply makes Qt discard the member's return value. During closing the call is
// refused with an error and false is returned.
bool CQVWrapperCom::AnswerLater(QDBusMessage& call, QDBusConnection& bus) {
  call = message();
  bus = connection();
  setDelayedReply(true);
  if (service_.Closing()) {
    RefuseClosing(bus, call);
    return false;
  }
  service_.Clients().Touch(call.service());
  service_.NoteActivity();
  return true;
}

// The job captures this, so this object must outlive every job still pending. PostFor gets a
// second callback that refuses the call; a false return from PostFor refuses it too.
void CQVWrapperCom::Queue(Job job) {
  QDBusMessage call;
  QDBusConnection bus{QString()};
  if (!AnswerLater(call, bus)) return;
  const bool posted = service_.PostFor(
      call.service(),
      [this, job = std::move(job), call, bus] {
        // The job runs on the service's side; the values it returns become the reply.
        QVariantList values = job();
        // The answer goes out; when nobody can get it any more, what the call placed goes instead.
        service_.FinishCall([&](bool outputsStand) {
          // Outputs whose outcome could not be noted were taken back: the call's code (last) says
          // so.
          if (!outputsStand && !values.isEmpty() && values.back().typeId() == QMetaType::Int) {
            // Only a trailing Int is replaced. For example P7CreateFile's {xml, 0} becomes {xml,
            // 20106}, while jobs that return an empty list are sent as they are.
            values.back() = OUTPUT_NOT_WRITTEN;
            SetLastResult(OUTPUT_NOT_WRITTEN);
          }
          SendReply(bus, call, values);
        });
      },
      [call, bus] { RefuseClosing(bus, call); });
  // The job was not taken, so the caller gets the closing error at once.
  if (!posted) RefuseClosing(bus, call);
}

// The reply is Qt's usual immediate one, built from the member's return value. It is used only
// while the service is Serving; otherwise the member falls back to Queue.
bool CQVWrapperCom::AnswerNow() {
  if (!service_.Serving()) return false;
  service_.Clients().Touch(message().service());
  service_.NoteActivity();
  return true;
}

// n tags the message, e.g. Verify shows "Non disponibile.5". Without a GUI no delayed reply is
// set, so the member's own return value answers the call. defaults are the reply values sent once
// the box closes.
void CQVWrapperCom::NotAvailable(int n, QVariantList defaults) {
  const std::string text = "Non disponibile." + std::to_string(n);
  if (!service_.HasGui()) {
    // Logged where nobody can see a box; answered at once.
    if (!service_.Closing()) platform::ShowMessageBox(nullptr, text, ALERT_CAPTION, platform::MB_OK);
    return;
  }
  QDBusMessage call;
  QDBusConnection bus{QString()};
  if (!AnswerLater(call, bus)) return;
  // Shown here on the GUI thread and answered when it closes: neither the worker nor the other
  // callers wait for the user.
  auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromUtf8(ALERT_CAPTION), QString::fromStdString(text),
                              QMessageBox::Ok);
  // The object name gives the box a fixed name that other code can find it by.
  box->setObjectName(QStringLiteral("MessageBox"));
  // WA_DeleteOnClose frees the box once it closes, so nothing here owns it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Both bus and call are captured by copy, since the box outlives this member.
  connect(box, &QDialog::finished, box, [bus, call, defaults] { SendReply(bus, call, defaults); });
  // When the caller leaves the bus the box is rejected, which emits finished and closes it. Using
  // box as the context drops this connection along with the box.
  connect(&service_.Clients(), &ClientRegistry::CallerGone, box, [box, caller = call.service()](const QString& gone) {
    if (gone == caller) box->reject();
  });
  box->show();
}

// ---- clients and events ----

void CQVWrapperCom::Attach() {
  // Attach and Release are not queued: they act on the registry directly.
  service_.Clients().Attach(message().service());
  service_.NoteActivity();
}

void CQVWrapperCom::Release() {
  service_.Clients().Release(message().service());
  service_.NoteActivity();
}

// The argument-free event fires with id 0.
void CQVWrapperCom::OnWrapperEvent() {
  Queue([this] {
    service_.FireWrapperEvent(0);
    return QVariantList{};
  });
}

void CQVWrapperCom::OnWrapperEventEx(int id, const QString& mess) {
  Queue([this, id, mess] {
    service_.FireWrapperEvent(id, mess);
    return QVariantList{};
  });
}

// ---- login ----

void CQVWrapperCom::Login(const QString& enginename, const QString& param, const QString& password,
                          const QString& dn) {
  // The job captures copies of the QStrings; the Text temporaries last until Login returns.
  Queue([=, this] {
    service_.Login(Ptr(TextIn(enginename)), Ptr(TextIn(param)), Ptr(TextIn(password)), Ptr(TextIn(dn)));
    return QVariantList{};
  });
}

int CQVWrapperCom::Logon(const QString& enginename, const QString& param, const QString& password,
                         const QString& dn) {
  // The 0 returned below is discarded; the job's login code is the real answer.
  Queue([=, this] {
    const Text e = TextIn(enginename), p = TextIn(param), pw = TextIn(password), d = TextIn(dn);
    return QVariantList{service_.Login(Ptr(e), Ptr(p), Ptr(pw), Ptr(d))};
  });
  return 0;
}

void CQVWrapperCom::Logout() {
  Queue([this] {
    service_.Logout();
    return QVariantList{};
  });
}

// A LoginState of 1 gives 1 and any other state gives 0, on both the immediate and the queued
// path.
int CQVWrapperCom::IsLogged() {
  if (AnswerNow()) return service_.LoginState() == 1 ? 1 : 0;
  Queue([this] { return QVariantList{service_.LoginState() == 1 ? 1 : 0}; });
  return 0;
}

// ---- envelopes ----

QByteArray CQVWrapperCom::P7CreateBuffer(const QByteArray& inbuff, int op, const QByteArray& detachorlist, int ts,
                                         int addsign, int smime, int format, QString&, int&) {
  // The QString& and int& parameters are ignored. The reply carries output, report and code, and
  // an empty inbuff gives code 9999 without calling the library.
  Queue([=, this] {
    ResetLastResult(true);
    QByteArray output;
    QString xmlText;
    int result = 9999;
    if (!inbuff.isEmpty()) {
      char* out = nullptr;
      int outLen = 0;
      char* xml = nullptr;
      result = service_.Pkcs7CreateBuffer(inbuff.constData(), int(inbuff.size()), &out, &outLen, op,
                                          detachorlist.isEmpty() ? nullptr : detachorlist.constData(),
                                          int(detachorlist.size()), TimestampFlag(ts), CrlFlag(ts), addsign, smime,
                                          format, &xml, 0);
      // The library's buffer is copied and then freed with SafeDeleteCharArray.
      if (out && outLen > 0) output = QByteArray(out, outLen);
      if (out) ::SafeDeleteCharArray(out);
      xmlText = TakeReport(xml);
      // If output plus report cannot travel as one reply, the output is dropped and the code
      // becomes 20106, while the report is kept.
      if (!wrapperbus::FitsOneReply({output, xmlText, result})) {
        output.clear();
        result = OUTPUT_NOT_WRITTEN;
      }
    }
    // lastOutString_ changes only when new output exists; ResetLastResult(true) has already
    // emptied it.
    if (!output.isEmpty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastOutString_ = output;
    }
    SetLastResult(result);
    return QVariantList{output, xmlText, result};
  });
  return {};
}

QByteArray CQVWrapperCom::P7OpenBuffer(const QByteArray& inbuff, const QByteArray& outbuff, int onelevel, int,
                                       QString&, int&) {
  Queue([=, this] {
    ResetLastResult(true);
    QByteArray output;
    QString xmlText;
    int result = 9999;
    if (!inbuff.isEmpty()) {
      // Content is passed along only when the type query succeeds, the kind is 3 or the data is
      // detached, and outbuff is non-empty.
      int encoding = 0, kind = 0, detached = 0;
      const bool withContent =
          ::GetFileTypeP7(inbuff.constData(), int(inbuff.size()), &encoding, &kind, &detached) == 0 &&
          (kind == 3 || detached) && !outbuff.isEmpty();
      // The content that goes with a detached signature or a token travels in the output buffer.
      char* content = nullptr;
      char* out = nullptr;
      int outLen = 0;
      if (withContent) {
        // The caller's bytes are copied into a buffer of our own because the library receives a
        // writable char*.
        content = new char[outbuff.size()];
        memcpy(content, outbuff.constData(), outbuff.size());
        out = content;
        outLen = int(outbuff.size());
      }
      char* xml = nullptr;
      result = service_.Pkcs7OpenBuffer(inbuff.constData(), int(inbuff.size()), &out, &outLen, onelevel, &xml);
      // Content that inflated past what the bus carries is not handed on, neither here nor as
      // the last output.
      const bool fits = !out || outLen <= wrapperbus::MAX_REPLY_BYTES;
      // The code changes only when the library produced a buffer of its own; oversized caller
      // content left in place keeps the library's code.
      if (!fits && out != content) result = OUTPUT_NOT_WRITTEN;
      // When out is still content, the last output becomes the caller's own content, provided it
      // fits.
      if (out && outLen > 0 && fits) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastOutString_ = QByteArray(out, outLen);
      }
      // Content the caller sent stays the caller's: nothing is written back.
      if (out && out != content) {
        if (outLen > 0 && fits) output = QByteArray(out, outLen);
        ::SafeDeleteCharArray(out);
      }
      // content is always ours to free, and deleting a null pointer does nothing.
      delete[] content;
      xmlText = TakeReport(xml);
    }
    SetLastResult(result);
    return QVariantList{output, xmlText, result};
  });
  return {};
}

QString CQVWrapperCom::P7CreateFile(const QString& inbuff, const QString& outbuff, int op, const QString& detachorlist,
                                   int ts, int addsign, int smime, int format, int&) {
  Queue([=, this] {
    ResetLastResult(false);
    const Text in = TextIn(inbuff), out = TextIn(outbuff), options = TextIn(detachorlist);
    QString xmlText;
    // Without an output path nothing can be written: answered before any login.
    int result = 9999;
    // Paths are checked before the library runs: a nonzero refusal code becomes the answer, and
    // 9999 is the answer when either path is missing.
    if (in && out) result = RefusedCreatePaths(inbuff, outbuff, op, addsign, detachorlist);
    if (in && out && result == 0) {
      char* xml = nullptr;
      result = service_.Pkcs7CreateFile(Ptr(in), Ptr(out), op, Ptr(options), TimestampFlag(ts), CrlFlag(ts), addsign,
                                        smime, format, &xml, 0);
      xmlText = TakeReport(xml);
    }
    SetLastResult(result);
    return QVariantList{xmlText, result};
  });
  return {};
}

QString CQVWrapperCom::P7OpenFile(const QString& inbuff, const QString& outbuff, int onelevel, int, int&) {
  Queue([=, this] {
    ResetLastResult(false);
    // Only the input is required; a missing output passes nullptr through to the library.
    const Text in = TextIn(inbuff), out = TextIn(outbuff);
    QString xmlText;
    int result = 9999;
    if (in) result = RefusedOpenPaths(inbuff, outbuff);
    if (in && result == 0) {
      char* xml = nullptr;
      result = service_.Pkcs7OpenFile(Ptr(in), Ptr(out), onelevel, &xml);
      xmlText = TakeReport(xml);
    }
    SetLastResult(result);
    return QVariantList{xmlText, result};
  });
  return {};
}

int CQVWrapperCom::GetFileTypeP7(const QString& inbuff, int&, int&, int&) {
  // The code and text are cleared here but the XML report is left alone.
  Queue([=, this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastErrorCode_ = 0;
      lastErrorString_.clear();
    }
    const Text in = TextIn(inbuff);
    int encoding = 0, kind = 0, detached = 0;
    int result = in ? RefusedInputPath(inbuff) : 9999;
    // Length -1 tells GetFileTypeP7 that the first argument is a path rather than a buffer.
    if (in && result == 0) result = ::GetFileTypeP7(Ptr(in), -1, &encoding, &kind, &detached);
    // The code tells all three answers at once; the text is the call's own.
    SetLastResult(result);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The three answers are packed into the code: detached 1, encoding 2, kind 3 gives 1203. On
      // a refused path all three stay 0, so the code is 0 while the text is the refusal's.
      lastErrorCode_ = detached * 1000 + encoding * 100 + kind;
    }
    return QVariantList{encoding, kind, detached, result};
  });
  return 0;
}

int CQVWrapperCom::WipeFile(const QString& inbuff) {
  Queue([=, this] {
    const Text path = TextIn(inbuff);
    // A missing path gives 9999 and a refused one gives its code; only an accepted path is wiped.
    int result = path ? RefusedInputPath(inbuff) : 9999;
    if (path && result == 0) result = ::Wipe(Ptr(path));
    SetLastResult(result);
    return QVariantList{result};
  });
  return 0;
}

// ---- other members ----

int CQVWrapperCom::MeaningOfLife() {
  if (AnswerNow()) return service_.NextMeaningOfLife();
  Queue([this] { return QVariantList{service_.NextMeaningOfLife()}; });
  return 0;
}

void CQVWrapperCom::ShowAddressBook() {
  Queue([] {
    ::ShowAddressBook();
    return QVariantList{};
  });
}

void CQVWrapperCom::ShowUserCertsList() {
  Queue([this] {
    service_.ViewUserCertsList();
    return QVariantList{};
  });
}

// Does exactly what ShowUserCertsList does.
void CQVWrapperCom::ShowUserFinger() { ShowUserCertsList(); }

int CQVWrapperCom::InstallCerts() {
  Queue([this] { return QVariantList{service_.InstallCerts(0)}; });
  return 0;
}

int CQVWrapperCom::RequestCerts() {
  Queue([this] { return QVariantList{service_.CertRequest()}; });
  return 0;
}

QString CQVWrapperCom::Error2String(int err) {
  // The same lambda serves both the immediate and the queued answer.
  auto text = [this, err] { return LibraryText(service_.ErrorText(err).c_str()); };
  if (AnswerNow()) return text();
  Queue([text] { return QVariantList{text()}; });
  return {};
}

QString CQVWrapperCom::GetConfValue(const QString& key, const QString& name, uint& pVal) {
  // On the immediate path the code goes into pVal. The queued reply instead carries the value and
  // the code, since pVal cannot be filled later.
  auto read = [key, name](uint& result) {
    const Text k = TextIn(key), n = TextIn(name);
    char buf[1024] = "";
    result = uint(::ReadConfig(Ptr(k), Ptr(n), buf, sizeof buf, nullptr, nullptr));
    // The last byte is forced to NUL whatever the library wrote, so the text ends inside the 1024
    // bytes.
    buf[sizeof buf - 1] = 0;
    return LibraryText(buf);
  };
  if (AnswerNow()) return read(pVal);
  Queue([read] {
    uint result = 0;
    const QString value = read(result);
    return QVariantList{value, result};
  });
  return {};
}

void CQVWrapperCom::ShowConfig() {
  Queue([] {
    ::ViewProperty();
    return QVariantList{};
  });
}

QString CQVWrapperCom::Sign(int, const QString&) {
  // Always answers with an empty string and clears the code and text.
  Queue([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    lastErrorCode_ = 0;
    lastErrorString_.clear();
    return QVariantList{QString()};
  });
  return {};
}

void CQVWrapperCom::ChangePin() {
  Queue([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastErrorCode_ = 0;
      lastErrorString_.clear();
    }
    // A nonzero code is stored with a fixed text instead of the service's ErrorText.
    if (const int result = service_.ChangePwd(0)) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastErrorCode_ = result;
      lastErrorString_ = "Error Changing pin";
    }
    return QVariantList{};
  });
}

// When called from UserDNExt's job this runs on the service's side, not during bus dispatch.
QString CQVWrapperCom::UserName(int type) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastErrorCode_ = 0;
    lastErrorString_.clear();
  }
  char buf[512] = "";
  const int result = service_.GetUserDName(type, buf, sizeof buf);
  buf[sizeof buf - 1] = 0;
  if (result == 0) return LibraryText(buf);
  std::lock_guard<std::mutex> lock(mutex_);
  lastErrorCode_ = result;
  lastErrorString_ = "Error retrieving user name";
  return {};
}

// UserDN is UserDNExt with type 192.
QString CQVWrapperCom::UserDN() { return UserDNExt(192); }

QString CQVWrapperCom::UserDNExt(int type) {
  Queue([this, type] { return QVariantList{UserName(type)}; });
  return {};
}

// ---- members that only say they are not available ----

QString CQVWrapperCom::Verify(const QString&) {
  NotAvailable(5, {QString()});
  return QString();
}
void CQVWrapperCom::Client() { NotAvailable(8, {}); }
void CQVWrapperCom::Version() { NotAvailable(9, {}); }
QString CQVWrapperCom::Crypt(const QString&) {
  NotAvailable(2, {QString()});
  return QString();
}
QString CQVWrapperCom::SignCrypt(int, const QString&) {
  NotAvailable(3, {QString()});
  return QString();
}
QString CQVWrapperCom::TimeStamp(const QString&) {
  NotAvailable(4, {QString()});
  return QString();
}
int CQVWrapperCom::BSign(int, const QString&, const QString&, int, int) {
  NotAvailable(10, {0});
  return 0;
}
int CQVWrapperCom::BCrypt(const QString&, const QString&, const QString&) {
  NotAvailable(11, {0});
  return 0;
}
int CQVWrapperCom::BTimeStamp(const QString&, const QString&) {
  NotAvailable(12, {0});
  return 0;
}
int CQVWrapperCom::BVerify(const QString&, const QString&) {
  NotAvailable(13, {0});
  return 0;
}
int CQVWrapperCom::BLogin(const QString&, int) {
  NotAvailable(14, {0});
  return 0;
}
int CQVWrapperCom::BDecrypt(const QString&, const QString&) {
  NotAvailable(15, {0});
  return 0;
}
void CQVWrapperCom::UnblockPin() { NotAvailable(7, {}); }
QString CQVWrapperCom::AutoProtect(const QString&) {
  NotAvailable(16, {QString()});
  return QString();
}
void CQVWrapperCom::ChangePuk() { NotAvailable(6, {}); }
QString CQVWrapperCom::GetSignerDetail(int) {
  NotAvailable(17, {QString()});
  return QString();
}
int CQVWrapperCom::GetSignerNumber() {
  NotAvailable(18, {0});
  return 0;
}

}  // namespace wrapperservice
