// The service object on the bus. A member that uses the session is answered by a delayed reply
// from the session worker, in arrival order, with the caller's own results; a member that reads
// no session state is answered here at once, and a "not available" box is shown here and
// answered when it closes. The last-result properties are shared by all callers, as they always
// were, and read under a lock. No reply goes out larger than the bus carries.
#pragma once
#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <mutex>

namespace wrapperservice {

class CQVWrapperService;

class CQVWrapperCom : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_PROPERTY(int LastErrorCode READ lastErrorCode)
  Q_PROPERTY(QString LastErrorString READ lastErrorString)
  Q_PROPERTY(QString LastXMLString READ lastXMLString)
  Q_PROPERTY(QByteArray LastOutString READ lastOutString)
  Q_PROPERTY(int denyAddSign MEMBER denyAddSign_)
  Q_PROPERTY(int denyChangePath MEMBER denyChangePath_)
  Q_PROPERTY(int applytimestamp MEMBER applytimestamp_)
  Q_PROPERTY(int SMimeEncode MEMBER sMimeEncode_)
  Q_PROPERTY(int VisualOnSign MEMBER visualOnSign_)
  Q_PROPERTY(int Autosave MEMBER autosave_)

 public:
  explicit CQVWrapperCom(CQVWrapperService& service, QObject* parent = nullptr);

  int lastErrorCode() const;
  QString lastErrorString() const;
  QString lastXMLString() const;
  // The last output up to its first zero byte.
  QByteArray lastOutString() const;

  // The members, with the signatures the generated adaptor calls; each answers later.
  void Attach();
  void Release();
  void OnWrapperEvent();
  void OnWrapperEventEx(int id, const QString& mess);
  void Login(const QString& enginename, const QString& param, const QString& password, const QString& dn);
  void Logout();
  int Logon(const QString& enginename, const QString& param, const QString& password, const QString& dn);
  QByteArray P7CreateBuffer(const QByteArray& inbuff, int op, const QByteArray& detachorlist, int ts, int addsign,
                            int smime, int format, QString& outxml, int& pVal);
  QByteArray P7OpenBuffer(const QByteArray& inbuff, const QByteArray& outbuff, int onelevel, int format,
                          QString& outxml, int& pVal);
  void ShowAddressBook();
  void ShowUserCertsList();
  QString P7CreateFile(const QString& inbuff, const QString& outbuff, int op, const QString& detachorlist, int ts,
                       int addsign, int smime, int format, int& pVal);
  QString P7OpenFile(const QString& inbuff, const QString& outbuff, int onelevel, int format, int& pVal);
  int WipeFile(const QString& inbuff);
  int MeaningOfLife();
  int GetFileTypeP7(const QString& inbuff, int& type, int& detached, int& pVal);
  int InstallCerts();
  int RequestCerts();
  QString Error2String(int err);
  QString GetConfValue(const QString& key, const QString& name, uint& pVal);
  void ShowConfig();
  QString Sign(int nonrep, const QString& inputfile);
  QString Verify(const QString& inputfile);
  void ChangePin();
  void Client();
  void Version();
  QString Crypt(const QString& inputfile);
  QString SignCrypt(int nonrep, const QString& inputfile);
  QString TimeStamp(const QString& inputfile);
  QString UserDN();
  QString UserDNExt(int type);
  int IsLogged();
  void ShowUserFinger();
  int BSign(int nonrep, const QString& filein, const QString& fileout, int TimeStamp, int multi);
  int BCrypt(const QString& filein, const QString& fileout, const QString& destDN);
  int BTimeStamp(const QString& filein, const QString& fileout);
  int BVerify(const QString& filein, const QString& fileout);
  int BLogin(const QString& pin, int offline);
  int BDecrypt(const QString& filein, const QString& fileout);
  void UnblockPin();
  QString GetSignerDetail(int index);
  int GetSignerNumber();
  QString AutoProtect(const QString& inputfile);
  void ChangePuk();

 private:
  using Job = std::function<QVariantList()>;
  // The member's message and connection, for a reply sent later; false (the closing error sent)
  // when a stop has begun. The caller counts as a client from now on.
  bool AnswerLater(QDBusMessage& call, QDBusConnection& bus);
  // Hands the member to the session worker, which sends job's values as the reply; a stop fails
  // it with the closing error while it waits.
  void Queue(Job job);
  // Whether a member that reads no session state is answered at once: the library is up and no
  // stop has begun. Before that it waits its turn in the queue.
  bool AnswerNow();
  // A member that only says it is not available, with message number n; defaults are its
  // out-arguments, left unwritten.
  void NotAvailable(int n, QVariantList defaults);
  void ResetLastResult(bool alsoOutput);
  void SetLastResult(int code);
  // The library's report as text, kept as the last one; the library's buffer is released.
  QString TakeReport(char* xml);
  QString UserName(int type);

  CQVWrapperService& service_;
  mutable std::mutex mutex_;
  int lastErrorCode_ = 0;
  QString lastErrorString_;
  QString lastXMLString_;
  QByteArray lastOutString_;
  // Stored and read back only.
  int denyAddSign_ = 0;
  int denyChangePath_ = 0;
  int applytimestamp_ = 0;
  int sMimeEncode_ = 0;
  int visualOnSign_ = 1;
  int autosave_ = 0;
};

}  // namespace wrapperservice
