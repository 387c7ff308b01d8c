/*
 * Builds the configuration page as Qt widgets, each tagged with its control identifier so that the
 * frame can find it by number. The page has a checkbox for the enabled setting, a group with the
 * propagation checkboxes, and a folder field with a browse button. The button writes the chosen
 * folder into p12Settings and into the field. FillP12Page disables the button while the folder
 * setting is locked.
 */
#include "engines/p12/P12Page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <string>

#include "engines/frame/EngineFrame.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12Dialogs.h"
#include "platform/DialogControls.h"

namespace {

// Tags the control with its identifier and returns it, so that creating, tagging and adding a
// control fit in one expression.
template <typename T>
T* Numbered(T* control, int id) {
  platform::SetControlId(control, id);
  return control;
}

void Browse(QWidget* page) {
  std::string folder;
  if (!ChooseProfileFolder(page, &folder)) return;
  // snprintf cuts a folder too long for the setting's buffer and ends it with a NUL.
  snprintf(p12Settings.defaultProfileDir, sizeof p12Settings.defaultProfileDir, "%s", folder.c_str());
  platform::SetControlText(page, IDC_P12PAGE_PROFILE_DIR, folder);
}

}  // namespace

void BuildP12Page(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Abilitato"), page), IDC_P12PAGE_ENABLED));

  auto* group = Numbered(new QGroupBox(QStringLiteral("Propagazione certificati"), page), IDC_P12PAGE_GROUP);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(Numbered(new QCheckBox(QStringLiteral("Automatica"), group), IDC_P12PAGE_AUTO));
  groupLayout->addWidget(
      Numbered(new QCheckBox(QStringLiteral("Protezione avanzata chiave"), group), IDC_P12PAGE_STRONG));
  layout->addWidget(group);

  auto* folderRow = new QGridLayout();
  folderRow->addWidget(Numbered(new QLabel(QStringLiteral("Directory profili (p12/pfx)"), page),
                                IDC_P12PAGE_PROFILE_LABEL),
                       0, 0, 1, 2);
  auto* edit = Numbered(new QLineEdit(page), IDC_P12PAGE_PROFILE_DIR);
  edit->setMaxLength(P12_PATH_SIZE - 1);
  folderRow->addWidget(edit, 1, 0);
  auto* browse = Numbered(new QPushButton(QStringLiteral("..."), page), IDC_P12PAGE_BROWSE);
  folderRow->addWidget(browse, 1, 1);
  layout->addLayout(folderRow);
  layout->addStretch();

  // page is also the connection's context, so the connection ends when the page is destroyed and
  // the lambda never runs without it.
  QObject::connect(browse, &QPushButton::clicked, page, [page] { Browse(page); });
}

void FillP12Page(QWidget* page) {
  if (QWidget* browse = platform::FindControl(page, IDC_P12PAGE_BROWSE))
    browse->setEnabled(!engine_frame::SettingLocked("defaultprofiledir"));
}

int ShowP12ConfigSheet(HWND owner) {
  static const char* const TITLES[] = {"PKCS12 KeyStore", "PKCS12 KeyStore pag2"};
  return engine_frame::ShowEngineSheet(owner, "P12 Configuration", TITLES, 2);
}
