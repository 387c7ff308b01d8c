#include "platform/FileDialogs.h"

#include <QDateTime>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QScreen>
#include <QTreeView>

#include <algorithm>

namespace platform {

namespace {

// Room for the sort arrow and the margins around a heading or a cell.
constexpr int COLUMN_MARGIN = 28;

}  // namespace

void FitFileDialog(QFileDialog& dialog, DialogPlace place) {
  // Qt sizes the columns of its detail view for English sample texts ("Size", "10/29/81 02:02PM"):
  // an Italian heading or a date in a longer format is cut.
  if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = view->header();
    const QFontMetrics metrics(view->font());
    const QFontMetrics headingMetrics(header->font());
    // The same format the file system model writes the modification time with.
    const QString sampleDate =
        QLocale::system().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat);
    int extra = 0;
    for (int section = 0; section < header->count(); ++section) {
      const QString heading = view->model() ? view->model()->headerData(section, Qt::Horizontal).toString() : QString();
      int wanted = headingMetrics.horizontalAdvance(heading) + COLUMN_MARGIN;
      if (section == header->count() - 1) wanted = std::max(wanted, metrics.horizontalAdvance(sampleDate) + COLUMN_MARGIN);
      if (section > 0 && header->sectionSize(section) < wanted) {
        extra += wanted - header->sectionSize(section);
        header->resizeSection(section, wanted);
      }
    }
    dialog.resize(dialog.sizeHint().width() + extra, dialog.sizeHint().height());
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    dialog.resize(std::min(dialog.width(), available.width()), std::min(dialog.height(), available.height()));
    if (place == DialogPlace::ScreenCentre) dialog.move(available.center() - dialog.rect().center());
  }
}

}  // namespace platform
