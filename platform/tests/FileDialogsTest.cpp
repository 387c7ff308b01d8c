// Qt's file chooser in the programs' language: sizes, dates and folders' type in Italian whatever
// the environment's locale, in a dialog fitted by the program and in one Qt makes by itself; and
// the filters' Italian labels.
#include <gtest/gtest.h>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileDialogs.h"
#include "platform/QtTranslations.h"
#include "testing/TempDir.h"
#include "testing/TimeScale.h"

namespace {

// The text a column of the dialog's detail view shows for the file or folder at path.
std::string Shown(QFileDialog& dialog, const std::string& path, int column) {
  auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  auto* files = dialog.findChild<QFileSystemModel*>();
  if (!view || !files) return "(no detail view)";
  QModelIndex index = files->index(QString::fromStdString(path), column);
  if (auto* proxy = qobject_cast<QAbstractProxyModel*>(view->model())) index = proxy->mapFromSource(index);
  return view->model()->data(index).toString().toStdString();
}

// Rows of the folder are read on Qt's own thread: waits until the file's size is known.
bool Loaded(QFileDialog& dialog, const std::string& file) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < lumadex::testsupport::Scaled(std::chrono::milliseconds(10000)).count()) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (auto* files = dialog.findChild<QFileSystemModel*>();
        files && files->size(files->index(QString::fromStdString(file))) > 0)
      return true;
  }
  return false;
}

TEST(FileDialogsTest, SizesDatesAndFoldersAreItalianInEveryChooser) {
  // The environment's locale is English, as on a machine set up in English; Qt keeps the
  // dialog's last columns in the user's settings, which start empty.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  TempDir dir;
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  int argc = 1;
  char name[] = "platform_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_TRUE(platform::InstallQtTranslations());

  const std::string file = dir / "nota.txt";
  std::ofstream(file) << std::string(1536, 'x');
  std::filesystem::create_directory(dir / "cartella");
  const QLocale italian(QLocale::Italian, QLocale::Italy);
  const QDateTime modified = QFileInfo(QString::fromStdString(file)).lastModified();

  for (const bool fittedByTheProgram : {true, false}) {
    SCOPED_TRACE(fittedByTheProgram ? "fitted by the program" : "made and shown as Qt's static functions do");
    QFileDialog dialog(nullptr, QStringLiteral("Scegli"), QString::fromStdString(dir.path));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.selectFile(QString::fromStdString(file));  // as a proposed name is
    if (fittedByTheProgram) platform::FitFileDialog(dialog);
    dialog.show();
    ASSERT_TRUE(Loaded(dialog, file));
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data().toString().toStdString(), "nota.txt");
    EXPECT_EQ(Shown(dialog, file, 1), italian.formattedDataSize(1536).toStdString());
    EXPECT_EQ(Shown(dialog, file, 1), "1,50 KiB");
    EXPECT_EQ(Shown(dialog, file, 3), italian.toString(modified, QLocale::ShortFormat).toStdString());
    EXPECT_EQ(Shown(dialog, dir / "cartella", 2), "Cartella");
    // The headings are Italian too, and no heading or text of the detail columns is cut.
    EXPECT_EQ(view->model()->headerData(3, Qt::Horizontal).toString().toStdString(), "Data di modifica");
    std::string cut;
    QElapsedTimer clock;
    clock.start();
    do {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
      cut.clear();
      for (int column = 1; column <= 3; ++column) {
        QStringList texts{view->model()->headerData(column, Qt::Horizontal).toString()};
        for (const std::string& path : {file, dir / "cartella"}) texts << QString::fromStdString(Shown(dialog, path, column));
        for (const QString& text : texts)
          if (view->header()->sectionSize(column) < view->fontMetrics().horizontalAdvance(text))
            cut += text.toStdString() + "; ";
      }
    } while (!cut.empty() && clock.elapsed() < lumadex::testsupport::Scaled(std::chrono::milliseconds(5000)).count());
    EXPECT_EQ(cut, "");
    dialog.hide();
  }
}

TEST(FileDialogsTest, TypeFilterOffersTheTypeAndAllFiles) {
  const struct {
    const char* extension;
    const char* filter;
  } rows[] = {
      {"txt", "File .txt (*.txt);;Tutti i file (*)"},
      {".txt", "File .txt (*.txt);;Tutti i file (*)"},
      {".txt.p7m", "File .txt.p7m (*.txt.p7m);;Tutti i file (*)"},
      {"", "Tutti i file (*)"},
      {".", "Tutti i file (*)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(platform::TypeFilter(QString::fromLatin1(row.extension)).toStdString(), row.filter) << row.extension;
}

}  // namespace
