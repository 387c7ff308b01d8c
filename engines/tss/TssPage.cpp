/*
 * Builds the time stamp service's settings page and keeps its connection-specific fields enabled
 * only for the chosen connection type. Each widget is tagged with a control id; the frame's
 * settings table and EnableForConnectionType find widgets by that id. BuildTssPage lays out the
 * widgets and wires the two radio buttons. FillTssPage reapplies the enabling for whichever radio
 * is checked when it runs. ShowTssConfigSheet passes its owner window to the frame's sheet.
 */
#include "engines/tss/TssPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "engines/frame/EngineFrame.h"
#include "engines/tss/TssSettings.h"
#include "platform/DialogControls.h"

namespace tss {
namespace {

// Tags the control with id and returns the same pointer, so creation and tagging fit in one
// expression.
template <typename T>
T* Numbered(T* control, int id) {
  platform::SetControlId(control, id);
  return control;
}

// One character less than the buffer leaves room for its terminator; a 256-byte field allows 255
// characters.
QLineEdit* NewEdit(QWidget* page, int id, int size) {
  auto* edit = Numbered(new QLineEdit(page), id);
  edit->setMaxLength(size - 1);
  return edit;
}

// The edits that serve one connection type only, with their keys.
struct ModeControl {
  int id;
  const char* key;
  bool http;
};
// Only the server edit is for TCP; the rest apply to HTTP.
constexpr ModeControl MODE_CONTROLS[] = {
    {IDC_TSSPAGE_SERVER, "server", false},     {IDC_TSSPAGE_URL, "url", true},
    {IDC_TSSPAGE_USERNAME, "username", true},  {IDC_TSSPAGE_PASSWORD, "password", true},
    {IDC_TSSPAGE_CLIENT_CERT, "certRDN", true}, {IDC_TSSPAGE_TIMEOUT, "timeout", true},
};

// From the radio buttons, not the settings: a click changes the page before anything is stored.
void EnableForConnectionType(QWidget* page) {
  // With the HTTP radio missing or unchecked, TCP counts as chosen.
  auto* http = qobject_cast<QRadioButton*>(platform::FindControl(page, IDC_TSSPAGE_HTTP));
  bool httpChosen = http != nullptr && http->isChecked();
  for (const ModeControl& c : MODE_CONTROLS)
    if (QWidget* w = platform::FindControl(page, c.id))
      w->setEnabled(c.http == httpChosen && !engine_frame::SettingLocked(c.key));
  // The client certificate's subject is typed; there is no store to pick it from.
  if (QWidget* select = platform::FindControl(page, IDC_TSSPAGE_SELECT_CERT)) select->setEnabled(false);
}

}  // namespace

void BuildTssPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Abilitato"), page), IDC_TSSPAGE_ENABLED));

  auto* modes = new QHBoxLayout();
  auto* tcp = Numbered(new QRadioButton(QStringLiteral("TSS Conn."), page), IDC_TSSPAGE_TCP);
  auto* http = Numbered(new QRadioButton(QStringLiteral("HTTP Conn."), page), IDC_TSSPAGE_HTTP);
  modes->addWidget(tcp);
  modes->addWidget(http);
  modes->addStretch();
  layout->addLayout(modes);

  auto* grid = new QGridLayout();
  int row = 0;
  // The label goes in column 0; the control spans two columns unless an extra widget takes column
  // 2.
  auto addRow = [&](int labelId, const char* label, QWidget* control, QWidget* extra = nullptr) {
    grid->addWidget(Numbered(new QLabel(QString::fromUtf8(label), page), labelId), row, 0);
    grid->addWidget(control, row, 1, 1, extra ? 1 : 2);
    if (extra) grid->addWidget(extra, row, 2);
    ++row;
  };
  addRow(IDC_TSSPAGE_SERVER_LABEL, "Server Tss", NewEdit(page, IDC_TSSPAGE_SERVER, sizeof tssSettings.server));
  addRow(IDC_TSSPAGE_URL_LABEL, "Url.", NewEdit(page, IDC_TSSPAGE_URL, sizeof tssSettings.url));
  addRow(IDC_TSSPAGE_USERNAME_LABEL, "UserName", NewEdit(page, IDC_TSSPAGE_USERNAME, sizeof tssSettings.username));
  QLineEdit* password = NewEdit(page, IDC_TSSPAGE_PASSWORD, sizeof tssSettings.password);
  password->setEchoMode(QLineEdit::Password);
  addRow(IDC_TSSPAGE_PASSWORD_LABEL, "Password", password);
  auto* select = Numbered(new QPushButton(QStringLiteral("Select"), page), IDC_TSSPAGE_SELECT_CERT);
  select->setEnabled(false);
  addRow(IDC_TSSPAGE_CLIENT_CERT_LABEL, "Client Cert",
         NewEdit(page, IDC_TSSPAGE_CLIENT_CERT, sizeof tssSettings.certRdn), select);
  // Size 5 allows four characters; the validator further keeps the value between
  // MIN_TIMEOUT_SECONDS and MAX_TIMEOUT_SECONDS.
  QLineEdit* timeout = NewEdit(page, IDC_TSSPAGE_TIMEOUT, 5);
  timeout->setValidator(new QIntValidator(MIN_TIMEOUT_SECONDS, MAX_TIMEOUT_SECONDS, timeout));
  addRow(IDC_TSSPAGE_TIMEOUT_LABEL, "Timeout", timeout);
  auto* algorithms = Numbered(new QComboBox(page), IDC_TSSPAGE_ALGORITHM);
  // Three items, matching the algor setting's range of 0 to 2.
  algorithms->addItems({QStringLiteral("SHA256"), QStringLiteral("SHA-1"), QStringLiteral("RIPEMD160")});
  addRow(IDC_TSSPAGE_ALGORITHM_LABEL, "Hash Algorithm", algorithms);
  layout->addLayout(grid);
  layout->addStretch();

  // clicked fires only on user action and not on setChecked, so FillTssPage applies the enabling
  // itself.
  for (QRadioButton* mode : {tcp, http})
    QObject::connect(mode, &QRadioButton::clicked, page, [page] { EnableForConnectionType(page); });
}

void FillTssPage(QWidget* page) { EnableForConnectionType(page); }

int ShowTssConfigSheet(HWND owner) { return engine_frame::ShowEngineSheet(owner); }

}  // namespace tss
