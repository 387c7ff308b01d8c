#include "platform/FileDialogs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QItemSelectionModel>
#include <QLocale>
#include <QPersistentModelIndex>
#include <QScreen>
#include <QTreeView>

#include <algorithm>

namespace platform {

namespace {

// Room for the sort arrow and the margins around a heading or a cell.
constexpr int COLUMN_MARGIN = 28;

// The detail columns of QFileSystemModel.
constexpr int SIZE_COLUMN = 1;
constexpr int TYPE_COLUMN = 2;
constexpr int DATE_COLUMN = 3;

// QFileSystemModel writes sizes and dates in the system's locale, which is the environment's
// (often "C": "15 Dec 2026"), whatever the program's default, and a folder's type in an English
// word the Italian translations lack. The same columns in the default locale, from the model's
// own values; the views read them, and so does the accessibility bus.
class DefaultLocaleDetails : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    const QModelIndex source = mapToSource(index);
    if (role != Qt::DisplayRole || !files || !source.isValid()) return QIdentityProxyModel::data(index, role);
    switch (index.column()) {
      case SIZE_COLUMN:
        if (!files->isDir(source)) return QLocale().formattedDataSize(files->size(source));
        break;
      case TYPE_COLUMN:
        if (files->isDir(source))
          return files->fileInfo(source).isRoot() ? QStringLiteral("Unità") : QStringLiteral("Cartella");
        break;
      case DATE_COLUMN: {
        const QDateTime modified = files->lastModified(source);
        return modified.isValid() ? QLocale().toString(modified, QLocale::ShortFormat) : QString();
      }
      default:
        break;
    }
    return QIdentityProxyModel::data(index, role);
  }
};

// The detail view of a dialog drawn by Qt itself; none when the desktop draws it.
QTreeView* DetailView(QFileDialog& dialog) {
  return dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
}

// The dialog's views on DefaultLocaleDetails, once; the files already selected stay so.
void ShowDetailsInDefaultLocale(QFileDialog& dialog) {
  QTreeView* view = DetailView(dialog);
  if (!view || dialog.proxyModel()) return;
  QList<QPersistentModelIndex> selected;
  if (QItemSelectionModel* selection = view->selectionModel())
    for (const QModelIndex& index : selection->selectedRows()) selected.append(index);
  auto* details = new DefaultLocaleDetails(&dialog);
  dialog.setProxyModel(details);
  QItemSelectionModel* selection = view->selectionModel();
  for (const QPersistentModelIndex& index : selected)
    if (index.isValid())
      selection->select(details->mapFromSource(index), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Makes the detail columns follow their texts, the name taking the room left; the width the
// columns grow by at first, for their heading or the longest date.
int FitColumns(QTreeView& view) {
  // Qt sizes the columns for English sample texts ("Size", "10/29/81 02:02PM") and keeps the
  // size: an Italian heading, a date in a longer format or a long type is cut.
  QHeaderView* header = view.header();
  const QFontMetrics metrics(view.font());
  const QFontMetrics headingMetrics(header->font());
  const QString sampleDate =
      QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat);
  int extra = 0;
  for (int section = 1; section < header->count(); ++section) {
    const QString heading = view.model() ? view.model()->headerData(section, Qt::Horizontal).toString() : QString();
    int wanted = headingMetrics.horizontalAdvance(heading) + COLUMN_MARGIN;
    if (section == DATE_COLUMN) wanted = std::max(wanted, metrics.horizontalAdvance(sampleDate) + COLUMN_MARGIN);
    extra += std::max(0, wanted - header->sectionSize(section));
    header->setSectionResizeMode(section, QHeaderView::ResizeToContents);
  }
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  return extra;
}

class FileDialogWatcher : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* dialog = qobject_cast<QFileDialog*>(watched);
      if (dialog && !dialog->proxyModel() && DetailView(*dialog)) FitFileDialog(*dialog);
    }
    return false;
  }
};

}  // namespace

void FitFileDialog(QFileDialog& dialog, DialogPlace place) {
  ShowDetailsInDefaultLocale(dialog);
  if (QTreeView* view = DetailView(dialog)) {
    const int extra = FitColumns(*view);
    dialog.resize(dialog.sizeHint().width() + extra, dialog.sizeHint().height());
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    dialog.resize(std::min(dialog.width(), available.width()), std::min(dialog.height(), available.height()));
    if (place == DialogPlace::ScreenCentre) dialog.move(available.center() - dialog.rect().center());
  }
}

void FitEveryFileDialog() {
  QCoreApplication* app = QCoreApplication::instance();
  const QString name = QStringLiteral("FileDialogWatcher");
  if (!app || app->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
  auto* watcher = new FileDialogWatcher(app);
  watcher->setObjectName(name);
  app->installEventFilter(watcher);
}

QString TypeFilter(const QString& extension) {
  const QString all = QStringLiteral("Tutti i file (*)");
  const QString bare = extension.startsWith(u'.') ? extension.mid(1) : extension;
  if (bare.isEmpty()) return all;
  return QStringLiteral("File .%1 (*.%1);;").arg(bare) + all;
}

}  // namespace platform
