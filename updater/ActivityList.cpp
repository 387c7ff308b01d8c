/*
 * Keeps the update window's task list, where each row is found again by a key stored in its task
 * cell and a failure is marked only by painting the task red. AddActionRow adds a row under the
 * current run's full key. SetStepStatus, SetRowStatus, AddPendingRow and SetBold later find that
 * row by key and rewrite its cells. The queries read those cells back, and status and pending
 * changes are logged even when no row matched the key.
 */
#include "updater/ActivityList.h"

#include <QHeaderView>

#include "updater/ListIcons.h"
#include "updater/ShownAddress.h"

namespace updatra {
namespace {

// The full key sits in the task cell's data and a failure reason in the status cell's data, under
// these two roles.
constexpr int KEY_ROLE = Qt::UserRole;
constexpr int REASON_ROLE = Qt::UserRole + 1;

QString Q(const std::string& text) { return QString::fromUtf8(text.c_str()); }
std::string S(const QString& text) { return text.toUtf8().toStdString(); }

// A failed step's task is written in red.
const QColor FAILED_COLOR(255, 0, 0);
// IsRed and FailedRows both test this colour; a null row counts as not failed.
bool Failed(const QTreeWidgetItem* row) { return row && row->foreground(COLUMN_TASK).color() == FAILED_COLOR; }

}  // namespace

ActivityList::ActivityList(UpdaterLog& log, QWidget* parent) : QTreeWidget(parent), log_(log) {
  setColumnCount(4);
  setHeaderLabels({QStringLiteral("Task"), QStringLiteral("Status"), QString(), QString()});
  setRootIsDecorated(false);
  setSortingEnabled(false);
  setUniformRowHeights(true);
  setIconSize(QSize(LIST_ICON_SIZE, LIST_ICON_SIZE));
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The source and destination of a queued file stay in the row, out of sight.
  setColumnHidden(COLUMN_SOURCE, true);
  setColumnHidden(COLUMN_DESTINATION, true);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(COLUMN_TASK, QHeaderView::Stretch);
  header()->setSectionResizeMode(COLUMN_STATUS, QHeaderView::Interactive);
  setColumnWidth(COLUMN_STATUS, 190);
}

std::string ActivityList::FullKey(const std::string& shortKey) const {
  // Example: in run 3 the short key "fetch" gives "O3Kfetch", which keeps it apart from an earlier
  // run's row with the same short key.
  return "O" + std::to_string(runCount_) + "K" + shortKey;
}

std::string ActivityList::ShortKeyOf(const std::string& fullKey) {
  // The run number holds no K, so the first K is the one FullKey put there; a key without any K
  // gives an empty string.
  size_t k = fullKey.find('K');
  return k == std::string::npos ? std::string() : fullKey.substr(k + 1);
}

QTreeWidgetItem* ActivityList::Row(const std::string& fullKey) const {
  // Keyless rows hold no key data, which reads as an empty string, so without this return an empty
  // key would match them.
  if (fullKey.empty()) return nullptr;
  QString wanted = Q(fullKey);
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (topLevelItem(i)->data(COLUMN_TASK, KEY_ROLE).toString() == wanted) return topLevelItem(i);
  return nullptr;
}

bool ActivityList::AddActionRow(const std::string& key, const std::string& task, const std::string& imageKey) {
  ++rowCount_;
  QIcon icon = ListIcon(Q(imageKey));
  // An empty key makes a keyless row that no later call can find; only keyed rows are checked for
  // duplicates.
  std::string fullKey = key.empty() ? std::string() : FullKey(key);
  if (icon.isNull() || (!fullKey.empty() && Row(fullKey))) return false;
  auto* row = new QTreeWidgetItem({Q(task), QString(), QString(), QString()});
  row->setIcon(COLUMN_TASK, icon);
  if (!fullKey.empty()) row->setData(COLUMN_TASK, KEY_ROLE, Q(fullKey));
  addTopLevelItem(row);
  log_.WriteLog(task);
  log_.WriteStatus("PROC " + task);
  setCurrentItem(row);
  scrollToItem(row);
  return true;
}

void ActivityList::SetStatus(QTreeWidgetItem* row, const std::string& status, bool failed, const std::string& reason) {
  if (row) {
    row->setText(COLUMN_STATUS, Q(status));
    // A non-failed status clears any stored reason but leaves the colour alone, so a row once red
    // stays red.
    row->setData(COLUMN_STATUS, REASON_ROLE, failed ? Q(reason) : QString());
    if (failed) row->setForeground(COLUMN_TASK, FAILED_COLOR);
    scrollToItem(row);
  }
  log_.WriteLog((row ? S(row->text(COLUMN_TASK)) : std::string()) + "\t" + status);
}

void ActivityList::SetStepStatus(const std::string& shortKey, const std::string& status, bool failed,
                                 const std::string& reason) {
  if (shortKey.empty()) return;
  SetStatus(Row(FullKey(shortKey)), status, failed, reason);
  // Set even when no row had this key; SetRowStatus never sets it.
  if (failed) runFailed_ = true;
}

void ActivityList::SetRowStatus(const std::string& fullKey, const std::string& status, bool failed,
                                const std::string& reason) {
  if (fullKey.empty()) return;
  SetStatus(Row(fullKey), status, failed, reason);
}

void ActivityList::AddPendingRow(const std::string& shortKey, const std::string& source, const std::string& destination) {
  if (shortKey.empty()) return;
  const std::string shown = ShownAddress(source);
  // Fills an existing row rather than adding one; with no row for the key, only the log line is
  // written.
  if (QTreeWidgetItem* row = Row(FullKey(shortKey))) {
    row->setText(COLUMN_STATUS, QString::fromLatin1(PENDING_STATUS));
    row->setText(COLUMN_SOURCE, Q(shown));
    row->setText(COLUMN_DESTINATION, Q(destination));
    scrollToItem(row);
  }
  log_.WriteLog(shown + " -> " + destination);
}

void ActivityList::SetBold(const std::string& shortKey) {
  if (QTreeWidgetItem* row = Row(FullKey(shortKey))) {
    QFont font = row->font(COLUMN_TASK);
    font.setBold(true);
    row->setFont(COLUMN_TASK, font);
  }
}

std::string ActivityList::StatusOf(const std::string& fullKey) const {
  QTreeWidgetItem* row = Row(fullKey);
  return row ? S(row->text(COLUMN_STATUS)) : std::string();
}

bool ActivityList::IsRed(const std::string& fullKey) const {
  return Failed(Row(fullKey));
}

bool ActivityList::IsBold(const std::string& fullKey) const {
  QTreeWidgetItem* row = Row(fullKey);
  return row && row->font(COLUMN_TASK).bold();
}

std::optional<std::string> ActivityList::FirstPending() const {
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (topLevelItem(i)->text(COLUMN_STATUS).contains(QStringLiteral("pending")))
      return S(topLevelItem(i)->data(COLUMN_TASK, KEY_ROLE).toString());
  return std::nullopt;
}

std::vector<FailedRow> ActivityList::FailedRows() const {
  // FullKey("") is the run's prefix, e.g. "O1K"; its closing K keeps run 11's "O11K" keys out of
  // run 1.
  const QString run = Q(FullKey(""));
  std::vector<FailedRow> rows;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = topLevelItem(i);
    if (Failed(row) && row->data(COLUMN_TASK, KEY_ROLE).toString().startsWith(run))
      rows.push_back({S(row->text(COLUMN_TASK)), S(row->text(COLUMN_STATUS)),
                      S(row->data(COLUMN_STATUS, REASON_ROLE).toString())});
  }
  return rows;
}

}  // namespace updatra
