/*
 * Builds the configuration page with Qt widgets: two check boxes and, in a row, a labelled timeout
 * edit, each given its P11PageControl number through platform::SetControlId. ShowP11ConfigSheet
 * only passes the owner on to engine_frame::ShowEngineSheet.
 */
#include "engines/p11/P11Page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "engines/frame/EngineFrame.h"
#include "platform/DialogControls.h"

namespace {

// Returns the same pointer so that creating, numbering and adding fit in one expression.
template <typename T>
T* Numbered(T* control, int id) {
  platform::SetControlId(control, id);
  return control;
}

}  // namespace

void BuildP11Page(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Abilitato"), page), IDC_P11PAGE_ENABLED));
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Richiedi conferma pin su firma qualificata"), page),
                             IDC_P11PAGE_CONFIRM_NR));
  auto* row = new QHBoxLayout();
  row->addWidget(Numbered(new QLabel(QStringLiteral("Login Timeout (sec.)"), page), IDC_P11PAGE_TIMEOUT_LABEL));
  auto* timeout = Numbered(new QLineEdit(page), IDC_P11PAGE_TIMEOUT);
  // An unsigned number, as the edit has always taken.
  timeout->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), timeout));
  row->addWidget(timeout);
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
}

int ShowP11ConfigSheet(HWND owner) { return engine_frame::ShowEngineSheet(owner); }
