// Qt's own texts in the programs' language once the translations are installed: the standard
// buttons of every button box and message box, and the file chooser's columns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>

#include "platform/QtTranslations.h"

TEST(QtTranslationsTest, StandardButtonsAndTheFileChooserSpeakItalian) {
  int argc = 1;
  char name[] = "platform_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QDialogButtonBox before(QDialogButtonBox::Cancel);
  EXPECT_EQ(before.button(QDialogButtonBox::Cancel)->text().remove(u'&'), "Cancel");

  ASSERT_TRUE(platform::InstallQtTranslations());
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(u'&'), "Annulla");
  EXPECT_EQ(box.button(QDialogButtonBox::Yes)->text().remove(u'&'), QString::fromUtf8("Sì"));
  EXPECT_EQ(box.button(QDialogButtonBox::No)->text().remove(u'&'), "No");
  EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Name"), "Nome");
}

TEST(QtTranslationsTest, WithoutAnApplicationNothingIsInstalled) {
  EXPECT_FALSE(platform::InstallQtTranslations());
}
