/*
 * Builds the engine's Qt configuration page, then fills, checks and reads it. Every control is
 * tagged with a numeric id, and the helpers find controls by id instead of keeping pointers. A
 * radio button's index in POLICY_BUTTONS is its policy number: 0 certificate, 1 setting, 2 both.
 * Choosing the certificate-only policy disables the hosts and timeout edits. FillOcspPage clears
 * the radios for a stored policy outside 0..2. CheckOcspPage refuses host entries without an http
 * or https prefix. ReadOcspPage adjusts ocspSettings: it clears the hosts under policy 0, trims
 * trailing blanks, and replaces an empty or out-of-range timeout.
 */
#include "engines/ocsp/OcspPage.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include <iterator>
#include <string>

#include "engines/common/TextUtil.h"
#include "engines/frame/EngineFrame.h"
#include "engines/ocsp/OcspSettings.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"

namespace {

// The radio buttons of the policies, in policy order.
constexpr int POLICY_BUTTONS[] = {IDC_OCSP_POLICY_CERTIFICATE, IDC_OCSP_POLICY_SETTING, IDC_OCSP_POLICY_BOTH};
// Shown under the hosts edit; entries are separated by ";", which is how HostEntriesAreUrls splits
// them.
constexpr const char* HOSTS_EXAMPLE = "Esempio: http://ocsp.esempio.it:80/;https://ocsp2.esempio.it:443/ocsp";

// Returns the control with its own type, so it can be passed to a layout or kept for connect.
template <typename T>
T* Numbered(T* control, int id) {
  platform::SetControlId(control, id);
  return control;
}

// Null when no control has the id or the control is not a button.
QAbstractButton* Button(QWidget* page, int id) {
  return qobject_cast<QAbstractButton*>(platform::FindControl(page, id));
}

// The policy the buttons show; -1 when none is checked.
int CheckedPolicy(QWidget* page) {
  // The first checked button wins, and its index is the policy because POLICY_BUTTONS is in policy
  // order.
  for (int i = 0; i < static_cast<int>(std::size(POLICY_BUTTONS)); ++i)
    if (QAbstractButton* b = Button(page, POLICY_BUTTONS[i]); b && b->isChecked()) return i;
  return -1;
}

// The address edits make no sense when the addresses come from the certificate alone.
void EnableAddressEdits(QWidget* page, bool enable) {
  // A locked setting keeps its edit disabled whatever the policy.
  if (QWidget* hosts = platform::FindControl(page, IDC_OCSP_HOSTS))
    hosts->setEnabled(enable && !engine_frame::SettingLocked("host name"));
  if (QWidget* timeout = platform::FindControl(page, IDC_OCSP_TIMEOUT))
    timeout->setEnabled(enable && !engine_frame::SettingLocked("timeout"));
}

// Only spaces are removed, not tabs or other whitespace.
std::string TrimmedRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

void BuildOcspPage(QWidget* page) {
  // Widgets are parented to page, so Qt deletes them along with it.
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Abilitato"), page), IDC_OCSP_ENABLED));
  layout->addWidget(Numbered(new QLabel(QStringLiteral("Indirizzo Ocsp Host:"), page), IDC_OCSP_HOSTS_LABEL));
  auto* hosts = Numbered(new QLineEdit(page), IDC_OCSP_HOSTS);
  hosts->setMaxLength(OCSP_HOSTS_SIZE - 1);
  layout->addWidget(hosts);
  layout->addWidget(Numbered(new QLabel(QString::fromUtf8(HOSTS_EXAMPLE), page), IDC_OCSP_HOSTS_EXAMPLE));

  // The three radios share page as parent, so Qt's auto-exclusivity makes them a single group.
  // They are added in policy order.
  auto* fromCertificate = Numbered(new QRadioButton(QStringLiteral("Estrai Indirizzo OCSP dal certificato"), page),
                                   IDC_OCSP_POLICY_CERTIFICATE);
  auto* fromSetting =
      Numbered(new QRadioButton(QStringLiteral("Esegui controllo su liste"), page), IDC_OCSP_POLICY_SETTING);
  auto* fromBoth = Numbered(
      new QRadioButton(QStringLiteral("Estrai Indirizzo dal certificato + esegui controllo su liste"), page),
      IDC_OCSP_POLICY_BOTH);
  layout->addWidget(fromCertificate);
  layout->addWidget(fromSetting);
  layout->addWidget(fromBoth);

  auto* timeoutRow = new QHBoxLayout();
  timeoutRow->addWidget(Numbered(new QLabel(QStringLiteral("Timeout connessione"), page), IDC_OCSP_TIMEOUT_LABEL));
  auto* timeout = Numbered(new QLineEdit(page), IDC_OCSP_TIMEOUT);
  // At most 10 characters can be typed for the timeout.
  timeout->setMaxLength(10);
  timeoutRow->addWidget(timeout);
  timeoutRow->addWidget(Numbered(new QLabel(QStringLiteral("sec"), page), IDC_OCSP_SECONDS_LABEL));
  timeoutRow->addStretch();
  layout->addLayout(timeoutRow);
  layout->addStretch();

  // clicked fires on user clicks but not on setChecked, so FillOcspPage sets the enablement for
  // the state it loads.
  QObject::connect(fromCertificate, &QAbstractButton::clicked, page, [page] { EnableAddressEdits(page, false); });
  QObject::connect(fromSetting, &QAbstractButton::clicked, page, [page] { EnableAddressEdits(page, true); });
  QObject::connect(fromBoth, &QAbstractButton::clicked, page, [page] { EnableAddressEdits(page, true); });
}

void FillOcspPage(QWidget* page) {
  const int policy = ocspSettings.policyFlag;
  // Runs only when a button is checked while the stored policy is outside 0..2, for example 5.
  if (CheckedPolicy(page) >= 0 && (policy < 0 || policy > 2)) {
    // Exclusive buttons refuse to clear the checked one; a policy the page has no button for
    // shows none.
    for (int id : POLICY_BUTTONS) {
      if (QAbstractButton* b = Button(page, id)) {
        // With exclusivity on, setChecked(false) on the checked button is ignored, so it is
        // switched off around the call and then restored.
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
      }
    }
  }
  // Only policy 0 disables the edits; an out-of-range policy such as 5 leaves them enabled.
  EnableAddressEdits(page, policy != 0);
}

bool HostEntriesAreUrls(const char* hosts) {
  // A null hosts reads as empty and passes.
  std::string text = hosts ? hosts : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      std::string entry = text.substr(start, end - start);
      if (entry.find("http://") == std::string::npos && entry.find("HTTP://") == std::string::npos &&
          entry.find("https://") == std::string::npos && entry.find("HTTPS://") == std::string::npos)
        return false;
    }
    // When end is text.size(), start moves past the size and ends the loop.
    start = end + 1;
  }
  return true;
}

bool CheckOcspPage(QWidget* page) {
  // With no enabled checkbox found, the page is accepted.
  QAbstractButton* enabled = Button(page, IDC_OCSP_ENABLED);
  int policy = CheckedPolicy(page);
  // With no radio checked, the stored policy decides; a stored 5 is not 0, so the hosts are still
  // checked.
  if (policy < 0) policy = ocspSettings.policyFlag;
  if (!enabled || !enabled->isChecked() || policy == 0) return true;
  // Trailing spaces are trimmed first, so a string of spaces counts as empty and passes.
  std::string hosts = TrimmedRight(platform::GetControlText(page, IDC_OCSP_HOSTS));
  if (hosts.empty() || HostEntriesAreUrls(hosts.c_str())) return true;
  platform::ShowMessageBox(platform::HwndFromWidget(page), OCSP_HOSTS_REFUSED_TEXT, OCSP_HOSTS_REFUSED_CAPTION,
                           platform::MB_OK | platform::MB_ICONERROR);
  return false;
}

void ReadOcspPage(QWidget* page) {
  // Under the certificate-only policy, the stored host string is cleared.
  if (ocspSettings.policyFlag == 0) ocspSettings.hostName[0] = 0;
  TrimRightBlanks(ocspSettings.hostName, -1);
  // An empty timeout edit gets OCSP_PAGE_EMPTY_TIMEOUT. Otherwise the value already in
  // ocspSettings is checked, and one outside the minimum and maximum falls back to the default.
  if (platform::GetControlText(page, IDC_OCSP_TIMEOUT).empty())
    ocspSettings.timeout = OCSP_PAGE_EMPTY_TIMEOUT;
  else if (ocspSettings.timeout < OCSP_MIN_TIMEOUT || ocspSettings.timeout > OCSP_MAX_TIMEOUT)
    ocspSettings.timeout = OCSP_DEFAULT_TIMEOUT;
}

// The sheet is the frame's; this page is one of its pages.
int ShowOcspConfigSheet(HWND owner) { return engine_frame::ShowEngineSheet(owner); }
