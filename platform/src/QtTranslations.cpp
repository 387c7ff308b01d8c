#include "platform/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>

#include "platform/FileDialogs.h"

namespace platform {

bool InstallQtTranslations() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  // Only Qt's formatting follows: the C library's locale (numbers that the suite reads and
  // writes) stays the environment's.
  QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
  FitEveryFileDialog();
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(app);
  if (!translator->load(QStringLiteral("qtbase_it"), folder) || !QCoreApplication::installTranslator(translator)) {
    fprintf(stderr, "traduzioni italiane di Qt non trovate in %s: i testi di Qt restano in inglese\n",
            qPrintable(folder));
    delete translator;
    return false;
  }
  return true;
}

}  // namespace platform
