// The toolkit object: the security library's functions for a script in its own process, each
// object with its own last results, login flag and basket. Texts and buffers are optional
// strings: no value stands for a null argument, an empty string for an empty one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Hwnd.h"

namespace toolkit {

using Text = std::optional<std::string>;

// Result codes of the toolkit itself; every other code is the library's.
constexpr long NOT_STARTED = 8888;
constexpr long ALREADY_STARTED = 8889;
constexpr long MISSING_INPUT = 9999;

struct ToolkitBasket;

class CKDLToolkit {
 public:
  CKDLToolkit();
  ~CKDLToolkit();
  CKDLToolkit(const CKDLToolkit&) = delete;
  CKDLToolkit& operator=(const CKDLToolkit&) = delete;

  long Init(HWND hwnd, const Text& conffile);
  long Logon(const Text& enginename, const Text& param, const Text& password, const Text& dn);
  void Logout();

  // outbuff and outxml receive a value only when the library wrote one.
  long P7CreateBuffer(const Text& inbuff, Text* outbuff, long op, const Text& detachorlist, long ts, long addsign,
                      long smime, long format, Text* outxml);
  long P7CreateFile(const Text& inbuff, const Text& outbuff, long op, const Text& detachorlist, long ts, long addsign,
                    long smime, long format, Text* outxml);
  // outbuff: on entry the content a detached signature or a token covers, replaced by the
  // content the library extracted.
  long P7OpenBuffer(const Text& inbuff, Text* outbuff, long onelevel, Text* outxml, long format);
  long P7OpenFile(const Text& inbuff, const Text& outbuff, long onelevel, Text* outxml, long format);
  long WipeFile(const Text& inbuff);
  // format -1 on entry: inbuff is the content; otherwise a path.
  long GetFileTypeP7(const Text& inbuff, long* format, long* type, long* detached);
  long InstallCerts();
  long RequestCerts();
  std::string Error2String(long err);
  unsigned long GetConfValue(const Text& key, const Text& name, Text* val);

  void ShowAddressBook();
  void ShowUserCertsList();
  void ShowUserFinger();
  void Test();
  void ChangePin();
  void UnblockPin();
  void ChangePuk();
  // The subject name, or no value when the library gave none.
  Text UserDN();
  Text UserDNExt(int type);
  long IsLogged();

  long LastErrorCode();
  std::string LastErrorString();
  std::string LastXMLString();
  // Cut at the first NUL byte, as a text is.
  std::string LastOutString();

  long OpenBasketSign(long nDoc, long docType, long opType, long previewType, long format);
  long WriteBasketSign(const Text& content, const Text& ext, const Text& label, const Text& index);
  long ReadBasketSign(Text* signedcontent, Text* index);
  long CloseBasketSign();
  // Whether documents written now are held as content (else they are paths); false without a basket.
  bool BasketHoldsContent();

 private:
  void ClearLast(bool keepOutput = false);
  // A report the library returned, as the last report and the caller's.
  void KeepReport(const char* report, Text* outxml);
  void SetLastResult(long code);
  Text UserName(int keyUsage);
  void SignBasket();
  // A basket member's own answer, with its message as the last error text.
  long BasketAnswer(long code, const char* message);

  // The last results belong to one call at a time; the basket signs through this object's own
  // members, so the lock is taken again on the same thread.
  std::recursive_mutex mutex_;
  int loggedIn_ = 0;
  std::unique_ptr<ToolkitBasket> basket_;
  std::string lastError_;
  std::string lastXml_;
  std::string lastOut_;
  long lastCode_ = 0;
};

}  // namespace toolkit
