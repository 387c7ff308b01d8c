/*
 * Runs three modal dialogs for the directory search. SearchDialog asks for server, base and
 * filter, or for Active Directory. FindPersonDialog asks for a name. ResultsDialog lists what was
 * found and hands an entry to the caller's AddEntry callback. Each is run by a free function that
 * copies answers back only after OK.
 */
#include "engines/addressbook/DirectoryDialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

#include "engines/addressbook/PabControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"

namespace pab {
namespace {

// Longest value a search field holds, whether typed or preset.
constexpr int SEARCH_FIELD_MAX = 255;

// Builds the display name, or the entry's DN when there is none, then the first e-mail in angle
// brackets and the certificate count, which is singular only for 1: "name <a@b> - 2 certificati".
std::string EntryText(const DirectoryEntry& entry) {
  const Contact& c = entry.contact;
  std::string text = c.displayName.empty() ? entry.dn : c.displayName;
  if (!c.emails.empty()) text += " <" + c.emails.front() + ">";
  size_t count = c.certificates.size();
  text += count == 1 ? " - 1 certificato" : " - " + std::to_string(count) + " certificati";
  return text;
}

class SearchDialog : public QDialog {
 public:
  SearchDialog(QWidget* parent, const SearchRequest& request) : QDialog(parent) {
    setObjectName(QStringLiteral("PabSearchDialog"));
    setWindowTitle(QStringLiteral("Search"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    int row = 0;
    // Each call adds a labelled edit in the next grid row with its value cut to 255 characters,
    // and records it in edits_ so the checkbox can reach it.
    auto field = [&](const char* label, int id, const std::string& value) {
      auto* edit = Numbered(new QLineEdit(this), id);
      edit->setMaxLength(SEARCH_FIELD_MAX);
      edit->setText(Qs(value).left(SEARCH_FIELD_MAX));
      grid->addWidget(new QLabel(QString::fromUtf8(label), this), row, 0);
      grid->addWidget(edit, row++, 1);
      edits_.push_back(edit);
      return edit;
    };
    server_ = field("Server", IDC_SEARCH_SERVER, request.server);
    base_ = field("Search Base", IDC_SEARCH_BASE, request.searchBase);
    filter_ = field("Filtro", IDC_SEARCH_FILTER, request.filter);
    layout->addLayout(grid);
    activeDirectory_ = Numbered(new QCheckBox(QStringLiteral("Active Directory"), this), IDC_SEARCH_ACTIVE_DIRECTORY);
    layout->addWidget(activeDirectory_);
    // Checking Active Directory disables the three fields, since that search does not use them;
    // clicked fires only on user action.
    connect(activeDirectory_, &QCheckBox::clicked, this, [this](bool checked) {
      for (QLineEdit* edit : edits_) edit->setEnabled(!checked);
    });
    QDialogButtonBox* buttons = OkCancelButtons(this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
  }

  // The fields are copied back even while disabled.
  void Read(SearchRequest* request) const {
    request->server = Std(server_->text());
    request->searchBase = Std(base_->text());
    request->filter = Std(filter_->text());
    request->activeDirectory = activeDirectory_->isChecked();
  }

 private:
  std::vector<QLineEdit*> edits_;
  QLineEdit* server_;
  QLineEdit* base_;
  QLineEdit* filter_;
  QCheckBox* activeDirectory_;
};

class FindPersonDialog : public QDialog {
 public:
  explicit FindPersonDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("PabFindPersonDialog"));
    setWindowTitle(QStringLiteral("Trova persone"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Nome o indirizzo e-mail:"), this));
    name_ = Numbered(new QLineEdit(this), IDC_FIND_NAME);
    name_->setMaxLength(SEARCH_FIELD_MAX);
    layout->addWidget(name_);
    QDialogButtonBox* buttons = OkCancelButtons(this);
    // OK accepts only a name that is not blank, but Name gives back the text untrimmed.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
      if (!name_->text().trimmed().isEmpty()) accept();
    });
    layout->addWidget(buttons);
  }
  std::string Name() const { return Std(name_->text()); }

 private:
  QLineEdit* name_;
};

class ResultsDialog : public QDialog {
 public:
  // answer_ and add_ refer to the caller's objects, which stay alive because ShowDirectoryResults
  // runs the dialog modally within its own call.
  ResultsDialog(QWidget* parent, const DirectoryAnswer& answer, const AddEntry& add)
      : QDialog(parent), answer_(answer), add_(add) {
    setObjectName(QStringLiteral("PabResultsDialog"));
    setWindowTitle(QStringLiteral("Risultati della ricerca"));
    auto* layout = new QVBoxLayout(this);
    size_t found = answer.entries.size();
    std::string count = found == 1 ? "1 voce trovata" : std::to_string(found) + " voci trovate";
    // A cut answer adds its reason to the count, as in "3 voci trovate" followed by IncompleteText
    // in parentheses.
    if (answer.cut != DirectoryCut::None) count += " (" + IncompleteText(answer.cut) + ")";
    layout->addWidget(Numbered(new QLabel(Qs(count), this), IDC_RESULTS_COUNT));
    list_ = Numbered(new QListWidget(this), IDC_RESULTS_LIST);
    for (const DirectoryEntry& entry : answer.entries) list_->addItem(Qs(EntryText(entry)));
    if (list_->count() > 0) list_->setCurrentRow(0);
    layout->addWidget(list_);
    auto* buttons = new QDialogButtonBox(this);
    auto* addButton = Numbered(
        buttons->addButton(QStringLiteral("Aggiungi alla rubrica"), QDialogButtonBox::ActionRole), IDC_RESULTS_ADD);
    auto* close =
        Numbered(buttons->addButton(QStringLiteral("Chiudi"), QDialogButtonBox::RejectRole), platform::IDCANCEL);
    // With no entries found there is nothing to add, so the button starts disabled.
    addButton->setEnabled(list_->count() > 0);
    connect(addButton, &QPushButton::clicked, this, [this] { AddCurrent(); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(520, 320);
  }

 private:
  // A row is added at most once: added_ remembers it and its text gets " (aggiunto)". When add_
  // refuses, its reason is shown and the row can be tried again.
  void AddCurrent() {
    int row = list_->currentRow();
    if (row < 0 || added_.count(row)) return;
    std::string why;
    if (!add_(answer_.entries[static_cast<size_t>(row)], &why)) {
      platform::ShowMessageBox(platform::HwndFromWidget(this), why, "Risultati della ricerca",
                               platform::MB_OK | platform::MB_ICONWARNING);
      return;
    }
    added_.insert(row);
    list_->item(row)->setText(list_->item(row)->text() + QStringLiteral(" (aggiunto)"));
  }

  const DirectoryAnswer& answer_;
  const AddEntry& add_;
  QListWidget* list_;
  std::set<int> added_;
};

}  // namespace

// *request is changed only after OK.
bool AskDirectorySearch(QWidget* parent, SearchRequest* request) {
  ScopedDialog<SearchDialog> dialog(parent, *request);
  if (dialog->exec() != QDialog::Accepted || !dialog) return false;
  dialog->Read(request);
  return true;
}

// *name is set only after OK, with a name that is not blank.
bool AskPersonToFind(QWidget* parent, std::string* name) {
  ScopedDialog<FindPersonDialog> dialog(parent);
  if (dialog->exec() != QDialog::Accepted || !dialog) return false;
  *name = dialog->Name();
  return true;
}

// The result of exec is not needed, because entries are added through add while the dialog is
// open.
void ShowDirectoryResults(QWidget* parent, const DirectoryAnswer& answer, const AddEntry& add) {
  ScopedDialog<ResultsDialog> dialog(parent, answer, add);
  dialog->exec();
}

}  // namespace pab
