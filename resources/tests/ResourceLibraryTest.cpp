// The resource library as the programs use it: every dialog, menu, toolbar, icon and text by its
// number, and the builder's refusals of bad templates.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolBar>
#include <QTreeWidget>

#include <map>
#include <memory>
#include <thread>

#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/MenuBuilder.h"
#include "platform/ResourceLibrary.h"
#include "resources/tests/Catalogue.h"

namespace {

using resourcetest::Dialogs;
using resourcetest::Icons;

// Fixture for every test below: the library is loaded once for the whole suite from the staging
// folder, and a failed load reports the loader's reason.
class ResourceLibraryTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so every test can look texts, dialogs, menus and
  // images up by number without loading anything itself.
  static void SetUpTestSuite() {
    std::string reason;
    ASSERT_TRUE(platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR}, &reason)) << reason;
  }
};

// Placeholders as the callers fill them, in order; every other text has none.
const std::map<int, std::string> PLACEHOLDERS = {
    {206, "%s"}, {210, "%s"}, {214, "%s"},   {215, "%d"}, {217, "%s%s"}, {224, "%s"},
    {225, "%s"}, {243, "%d"}, {263, "%s"},   {312, "%s"}, {316, "%d%d%d"},
};

// Collects a text's printf conversions in order, dropping the literal "%%", so that text can be
// compared with what its callers pass; for example "%-10s" matches as flag '-', width 10 and
// conversion 's'.
std::string Signature(const std::string& text) {
  // The pattern reads a percent, optional flags, width, precision and length modifier, then one
  // letter or '%', as printf does.
  static const QRegularExpression conversion(QStringLiteral("%[-+ #0]*[0-9*]*(\\.[0-9*]+)?(l|ll|h|hh|z)?[a-zA-Z%]"));
  std::string signature;
  auto it = conversion.globalMatch(QString::fromStdString(text));
  while (it.hasNext()) {
    QString found = it.next().captured(0);
    // Only "%%" prints a percent without taking an argument, so it is the only match left out.
    if (found != QLatin1String("%%")) signature += found.toStdString();
  }
  return signature;
}

// Checks every numbered text the programs ask for: present, within the 259 bytes the builder
// accepts for a text, and carrying exactly the placeholders listed in PLACEHOLDERS.
TEST_F(ResourceLibraryTest, TextsHoldTheirCallersPlaceholdersAndFitTheirBuffers) {
  std::vector<int> numbers = {101, 10006, 10008, 10009, 10072, 10073, 10109};
  for (int id = 10085; id <= 10091; ++id) numbers.push_back(id);
  // Every situation the programs name has its text.
  for (int id : {206, 208, 209, 210, 214, 215, 216, 217, 218, 219, 221, 223, 224, 225, 226, 228, 229, 230, 231, 232,
                 234, 236, 237, 238, 239, 240, 241, 242, 243, 244, 247, 248, 249, 250, 251, 252, 253, 254, 255, 256,
                 258, 259, 260})
    numbers.push_back(id);
  // Whole runs of numbers are taken here, so a gap in either range fails as an empty text.
  for (int id = 262; id <= 312; ++id) numbers.push_back(id);
  for (int id = 314; id <= 326; ++id) numbers.push_back(id);
  for (int id : numbers) {
    std::string text = platform::ResourceString(id);
    EXPECT_FALSE(text.empty()) << "string " << id;
    EXPECT_LE(text.size(), 259u) << "string " << id;
    auto expected = PLACEHOLDERS.find(id);
    // A text missing from PLACEHOLDERS must have an empty signature; for 316 the expected "%d%d%d"
    // means three integers in that order.
    EXPECT_EQ(Signature(text), expected == PLACEHOLDERS.end() ? "" : expected->second) << "string " << id;
  }
  EXPECT_EQ(platform::ResourceString(101), "KDL.exe");
  EXPECT_EQ(platform::ResourceString(10006), "KDL\n\nKDL\n\n\nKDL.Document\nKDL.Document");
  // The expected text is 52 spaces, compared byte for byte.
  EXPECT_EQ(platform::ResourceString(10008), std::string(52, ' '));
  EXPECT_EQ(platform::ResourceString(10009), "KDL");
  EXPECT_EQ(platform::ResourceString(10109), "KDL");
  EXPECT_EQ(platform::ResourceString(10089), "\nFirma e Cifra Qualificata");
  // A multiple selection goes to the basket server when its label names it.
  for (int id = 287; id <= 298; ++id)
    EXPECT_NE(QString::fromStdString(platform::ResourceString(id)).toLower().indexOf("basket"), -1) << id;
  // An unknown number gives an empty string rather than an error.
  EXPECT_EQ(platform::ResourceString(99999), "");
}

// Exercises Signature itself, so a fault in the pattern is not mistaken for a fault in a text.
TEST_F(ResourceLibraryTest, PlaceholderSignatureSeesEveryConversion) {
  EXPECT_EQ(Signature("a %s b %d c %%"), "%s%d");
  EXPECT_EQ(Signature("%-10s %ld %5.2f"), "%-10s%ld%5.2f");
  EXPECT_EQ(Signature("100% sicuro"), "% s");  // a stray percent is a conversion to printf
}

// Builds each catalogued dialog and checks its name, caption, window kind and every control's
// class, text and visibility.
TEST_F(ResourceLibraryTest, EveryDialogComesWithItsControlsByNumber) {
  for (const auto& seen : Dialogs()) {
    SCOPED_TRACE("dialog " + std::to_string(seen.id));
    std::string error;
    QWidget host;  // a child form lives in its frame's pane
    // The dialog is parented to host, so host owns it and deletes it when host goes out of scope
    // at the end of each loop pass.
    QDialog* dialog = platform::BuildDialog(seen.id, &host, &error);
    ASSERT_TRUE(dialog) << error;
    EXPECT_EQ(dialog->objectName().toStdString(), "dialog" + std::to_string(seen.id));
    EXPECT_EQ(dialog->windowTitle().toStdString(), seen.caption ? seen.caption : "");
    // A child dialog becomes a plain widget inside host; any other dialog stays its own window.
    EXPECT_EQ(dialog->isWindow(), !seen.child);
    if (!seen.child) {
        // A top-level dialog is frameless exactly when the catalogue gives it no caption.
        EXPECT_EQ(dialog->windowFlags().testFlag(Qt::FramelessWindowHint), seen.caption == nullptr);
    }
    // isVisible needs every ancestor shown as well, so host is shown before the controls are
    // checked.
    host.show();
    dialog->show();
    for (const auto& control : seen.controls) {
      QWidget* widget = platform::FindControl(dialog, control.id);
      ASSERT_TRUE(widget) << "control " << control.id;
      EXPECT_STREQ(widget->metaObject()->className(), control.kind) << "control " << control.id;
      EXPECT_EQ(platform::GetControlText(dialog, control.id), control.text) << "control " << control.id;
      EXPECT_TRUE(widget->isVisible()) << "control " << control.id;
    }
  }
}

// What a control needs to show its whole text, against the room the template gives it.
QSize Needed(QWidget* widget) {
  // For a label with text, the width it needs counts only when it does not wrap; the height is the
  // one the label asks for at its current width.
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    if (label->text().isEmpty()) return {};
    // A wrapping label reports width 0, so only its height is ever checked against the room it
    // has.
    return QSize(label->wordWrap() ? 0 : label->sizeHint().width(), label->heightForWidth(label->width()));
  }
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->sizeHint();
  // Other controls give an invalid QSize, which the caller skips.
  return {};
}

// For every dialog, checks that each direct child lies wholly inside the dialog and that its text
// fits the room the template gives it.
TEST_F(ResourceLibraryTest, NoTextIsClippedAndNoControlLeavesItsDialog) {
  for (const auto& seen : Dialogs()) {
    std::unique_ptr<QDialog> dialog(platform::BuildDialog(seen.id, nullptr));
    ASSERT_TRUE(dialog);
    // Only direct children are checked, so every geometry is in the dialog's coordinates and
    // compares with dialog->rect().
    for (QWidget* widget : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      SCOPED_TRACE("dialog " + std::to_string(seen.id) + " control " +
                   std::to_string(widget->property(platform::CONTROL_ID_PROPERTY).toInt()));
      EXPECT_TRUE(dialog->rect().contains(widget->geometry())) << widget->geometry().x() << "," << widget->geometry().y();
      QSize needed = Needed(widget);
      if (qobject_cast<QAbstractButton*>(widget)) {
        // A push button's own margins may shrink a little; its text may not.
        int text = widget->fontMetrics().horizontalAdvance(qobject_cast<QAbstractButton*>(widget)->text());
        // A check box loses only its indicator and spacing, taken as sizeHint width minus text
        // width; for example width 100, sizeHint 80 and text 60 leave 80 for the text. A push
        // button gets a fixed 4 pixels of margin.
        int room = qobject_cast<QCheckBox*>(widget) ? widget->width() - (needed.width() - text) : widget->width() - 4;
        EXPECT_LE(text, room);
        // The line height must fit too, or the text would be cut at its top or bottom.
        EXPECT_LE(widget->fontMetrics().height(), widget->height());
      } else if (needed.isValid()) {
        EXPECT_LE(needed.width(), widget->width());
        EXPECT_LE(needed.height(), widget->height());
      }
    }
  }
}

// Checks dialog 202 built with no parent: frameless, centred on the primary screen's available
// area, with an icon label, and sized from its template in the template's own font.
TEST_F(ResourceLibraryTest, StartUpDialogIsCentredWithoutCaptionAndKeepsItsIcon) {
  std::unique_ptr<QDialog> dialog(platform::BuildDialog(202, nullptr));
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Up to 2 pixels of distance from the centre are allowed, enough for rounding when the size is
  // odd.
  EXPECT_LE((dialog->geometry().center() - screen.center()).manhattanLength(), 2);
  auto icons = dialog->findChildren<QLabel*>();
  bool iconShown = std::any_of(icons.begin(), icons.end(), [](QLabel* l) { return !l->pixmap().isNull(); });
  EXPECT_TRUE(iconShown);
  // The font of the template, not the application's, sizes the dialog.
  EXPECT_DOUBLE_EQ(dialog->font().pointSizeF(), 10.0);
  // Mapping the template rectangle through the dialog's font must give the built size exactly.
  QRect units = platform::MapDialogRect(dialog.get(), QRect(0, 0, 158, 134));
  EXPECT_EQ(units.size(), dialog->size());
}

// Checks dialog 10145's result for each way of closing it, and that it is hidden afterwards.
TEST_F(ResourceLibraryTest, DialogsEndWithTheWindowsAnswers) {
  struct Case {
    int button;  // 0: Escape
    int result;
  };
  // Buttons 1 and 2 end the dialog with their own numbers; Escape gives 2, the same as button 2.
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{0, 2}}) {
    std::unique_ptr<QDialog> dialog(platform::BuildDialog(10145, nullptr));
    ASSERT_TRUE(dialog);
    dialog->show();
    if (c.button) {
      qobject_cast<QAbstractButton*>(platform::FindControl(dialog.get(), c.button))->click();
    } else {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(dialog.get(), &escape);
    }
    EXPECT_EQ(dialog->result(), c.result) << "button " << c.button;
    EXPECT_FALSE(dialog->isVisible());
  }
}

std::vector<int> Commands(const QMenu* menu) {
  std::vector<int> ids;
  // Separators are recorded as 0 so that the expected lists can show where they fall.
  for (QAction* action : menu->actions()) ids.push_back(action->isSeparator() ? 0 : platform::CommandOf(action));
  return ids;
}

// Checks each menu bar's popups, their titles and their commands in order, then command lookup by
// number.
TEST_F(ResourceLibraryTest, MenusGiveTheirCommandsInOrder) {
  struct Case {
    int id;
    std::vector<std::string> popups;
    std::vector<std::vector<int>> commands;  // 0 a separator
  };
  const std::vector<Case> cases = {
      {10006,
       {"File", "Visualizza", "Opzioni", "Rubrica", "Certificati", "Guida"},
       {{10077, 10081},
        {10224, 10225, 10226},
        {10108, 10237, 0, 10078, 0, 10238},
        {10079},
        {10104, 10105},
        {10080, 57664}}},
      {10013,
       {"Operazioni"},
       {{10077, 10082, 0, 10083, 10092, 0, 10085, 10086, 10183, 10184, 10185, 10186, 10087, 10088, 10089, 10139, 10090,
         10091, 10103}}},
      {10018, {"Dettagli"}, {{10098, 10099, 10128, 10107, 10106}}},
      {10130, {"Dettagli"}, {{10141, 10144, 10142, 10143}}},
      {10228, {"Firma"}, {{10085, 10183, 10185}}},
      {10235, {"Firma Qualificata"}, {{10086, 10184, 10186}}},
      {10236, {"Cifra"}, {{10087, 10088, 10089, 10139}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("menu " + std::to_string(c.id));
    std::string error;
    std::unique_ptr<QMenu> menu(platform::BuildMenu(c.id, nullptr, &error));
    ASSERT_TRUE(menu) << error;
    // The top level must hold one action per popup and nothing else.
    ASSERT_EQ(menu->actions().size(), static_cast<int>(c.popups.size()));
    for (size_t i = 0; i < c.popups.size(); ++i) {
      QMenu* popup = platform::SubMenu(menu.get(), static_cast<int>(i));
      ASSERT_TRUE(popup);
      EXPECT_EQ(popup->title().toStdString(), c.popups[i]);
      EXPECT_EQ(Commands(popup), c.commands[i]);
    }
    // Asking for the popup one past the last gives nullptr instead of failing.
    EXPECT_EQ(platform::SubMenu(menu.get(), static_cast<int>(c.popups.size())), nullptr);
  }
  std::unique_ptr<QMenu> main(platform::BuildMenu(10006, nullptr));
  QAction* about = platform::FindCommand(main.get(), 57664);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->text().toStdString(), "Informazioni Su");
  // A number that no item carries gives nullptr.
  EXPECT_EQ(platform::FindCommand(main.get(), 4242), nullptr);
}

// Checks the main toolbar's command order, that each button image comes out at 48 by 48 with its
// mask colour removed, the tips, and the sizes of the image strips.
TEST_F(ResourceLibraryTest, ToolbarButtonsCarryCommandsImagesAndTips) {
  std::string error;
  std::unique_ptr<QToolBar> bar(platform::BuildToolBar(10006, nullptr, &error));
  ASSERT_TRUE(bar) << error;
  std::vector<int> ids;
  for (QAction* action : bar->actions()) ids.push_back(action->isSeparator() ? 0 : platform::CommandOf(action));
  // 0 marks where a separator stands.
  EXPECT_EQ(ids, (std::vector<int>{10072, 10073, 59410, 0, 10085, 10086, 10087, 10088, 10089, 0, 10090, 10091}));
  for (QAction* action : bar->actions()) {
    if (action->isSeparator()) continue;
    SCOPED_TRACE(platform::CommandOf(action));
    QPixmap image = action->icon().pixmap(48, 48);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(48, 48));
    // Magenta is the strip's mask: no pixel of it may show.
    QImage pixels = image.toImage().convertToFormat(QImage::Format_ARGB32);
    bool magenta = false;
    for (int y = 0; y < pixels.height(); ++y)
      for (int x = 0; x < pixels.width(); ++x)
        if (qAlpha(pixels.pixel(x, y)) && (pixels.pixel(x, y) & 0xFFFFFF) == 0xFF00FF) magenta = true;
    EXPECT_FALSE(magenta);
  }
  EXPECT_EQ(platform::FindCommand(bar.get(), 10089)->toolTip().toStdString(), "Firma e Cifra Qualificata");
  EXPECT_EQ(platform::FindCommand(bar.get(), 10072)->toolTip().toStdString(), "Icone");
  // Its users cut the strips into 48-pixel images; the background covers every button position.
  EXPECT_EQ(platform::ResourceBitmap(10113).size(), QSize(480, 48));
  EXPECT_EQ(platform::ResourceBitmap(10006).size(), QSize(480, 48));
  EXPECT_EQ(platform::ResourceBitmap(10227).size(), QSize(640, 64));
}

// Screen readers and accessibility tools find controls by the name Qt's accessibility interface
// gives them: the toolbar's image-only buttons by their tips, a field by the label before it.
QString AccessibleName(QWidget* widget) {
  // A null widget, as from a failed lookup, gives an empty name instead of a crash.
  QAccessibleInterface* face = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
  return face ? face->text(QAccessible::Name) : QString();
}

// Checks the accessible names of the toolbar buttons and of template fields, including the cases
// where a control gets no name from a label.
TEST_F(ResourceLibraryTest, ImageOnlyButtonsAndFieldsHaveAccessibleNames) {
  std::unique_ptr<QToolBar> bar(platform::BuildToolBar(10006, nullptr));
  ASSERT_TRUE(bar);
  // The class library's own list-view command (59410) has no text in the library, so no tip.
  for (QAction* action : bar->actions()) {
    if (action->isSeparator() || platform::CommandOf(action) == 59410) continue;
    SCOPED_TRACE(platform::CommandOf(action));
    EXPECT_FALSE(action->toolTip().isEmpty());
    EXPECT_EQ(AccessibleName(bar->widgetForAction(action)), action->toolTip());
  }
  std::unique_ptr<QDialog> replace(platform::BuildDialog(10201, nullptr));
  ASSERT_TRUE(replace);
  // Field 10194 in dialog 10201 is named after the label before it.
  EXPECT_EQ(AccessibleName(platform::FindControl(replace.get(), 10194)), "Percorso");

  // Only the label right before a field names it, without its mnemonic and colon.
  const QByteArray text = R"({"size":[100,80],"controls":[
      {"id":1,"kind":"static","rect":[1,1,30,8],"text":"&Nome && cognome:"},
      {"id":2,"kind":"edit","rect":[32,1,60,12]},
      {"id":3,"kind":"static","rect":[1,20,30,8],"text":"Elenco"},
      {"id":4,"kind":"button","rect":[32,20,30,12],"text":"Cerca"},
      {"id":5,"kind":"listview","rect":[1,40,90,30]},
      {"id":6,"kind":"treeview","rect":[1,40,90,30]}]})";
  std::string error;
  std::unique_ptr<QDialog> dialog(platform::BuildDialogFromTemplate(text, "prova", nullptr, &error));
  ASSERT_TRUE(dialog) << error;
  // "&Nome && cognome:" loses its single '&' mnemonic marker, turns "&&" into '&' and drops the
  // trailing colon.
  EXPECT_EQ(AccessibleName(platform::FindControl(dialog.get(), 2)), "Nome & cognome");
  // The button keeps its own text as its name; the "Elenco" label before it gives it nothing.
  EXPECT_EQ(AccessibleName(platform::FindControl(dialog.get(), 4)), "Cerca");
  // The list view follows a button, not a label, and the tree view follows the list view, so
  // neither gets a name.
  EXPECT_EQ(platform::FindControl(dialog.get(), 5)->accessibleName(), "");
  EXPECT_EQ(platform::FindControl(dialog.get(), 6)->accessibleName(), "");
}

// Checks each catalogued icon's main size, and that a 16-pixel image is offered exactly when the
// catalogue marks the icon small or its size is 16.
TEST_F(ResourceLibraryTest, EveryIconLoadsAtItsSize) {
  for (const auto& icon : Icons()) {
    SCOPED_TRACE("icon " + std::to_string(icon.id));
    QPixmap main = platform::ResourceIconPixmap(icon.id);
    ASSERT_FALSE(main.isNull());
    EXPECT_EQ(main.size(), QSize(icon.size, icon.size));
    QList<QSize> sizes = platform::ResourceIcon(icon.id).availableSizes();
    EXPECT_EQ(sizes.contains(QSize(16, 16)), icon.small || icon.size == 16);
  }
  EXPECT_TRUE(platform::ResourceIcon(200).isNull());  // the service's own fallback, not ours
  EXPECT_TRUE(platform::ResourceBitmap(12345).isNull());
}

TEST_F(ResourceLibraryTest, WaitingAnimationIsAnAnimatedGif) {
  // Raw data is looked up by a type name and a number.
  QByteArray gif = platform::ResourceData("GIF", 10153);
  ASSERT_TRUE(gif.startsWith("GIF89a"));
  QBuffer buffer(&gif);
  QMovie movie(&buffer, "gif");
  ASSERT_TRUE(movie.isValid());
  EXPECT_GT(movie.frameCount(), 1);
  int frames = 0;
  QImageReader reader(&buffer, "gif");
  // The buffer is rewound so that the reader starts at the header, whatever the movie has already
  // read from it.
  buffer.seek(0);
  while (reader.canRead() && !reader.read().isNull()) ++frames;
  EXPECT_GT(frames, 1);
  // After the frames are read, the reader still reports a positive frame delay.
  EXPECT_GT(reader.nextImageDelay(), 0);
  // An unknown number gives empty data.
  EXPECT_TRUE(platform::ResourceData("GIF", 10154).isEmpty());
  // A type name holding a path, such as "../GIF", is refused with empty data.
  EXPECT_TRUE(platform::ResourceData("../GIF", 10153).isEmpty());
}

// Each bad template must give nullptr and an error that names the template and gives the reason;
// below come the 259-byte case that still fits and refusals by the menu builder and for unknown
// numbers.
TEST_F(ResourceLibraryTest, BadTemplatesAreRefusedNamingTheTemplate) {
  QString accents = QString(130, QChar(0xE0));  // 130 x "à": 260 bytes of UTF-8
  struct Case {
    const char* what;
    QByteArray text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"unknown kind", R"({"size":[50,20],"controls":[{"id":5,"kind":"slider","rect":[1,1,10,10]}]})",
       "tipo di controllo sconosciuto \"slider\""},
      {"missing id", R"({"size":[50,20],"controls":[{"kind":"button","text":"OK","rect":[1,1,10,10]}]})",
       "identificativo mancante"},
      {"oversized text",
       (R"({"size":[50,20],"controls":[{"id":7,"kind":"static","rect":[1,1,10,10],"text":")" + accents + R"("}]})")
           .toUtf8(),
       "260 byte"},
      {"oversized caption", (R"({"size":[50,20],"caption":")" + accents + R"(","controls":[]})").toUtf8(),
       "oltre il limite"},
      {"unknown style", R"({"size":[50,20],"styles":["transparent"],"controls":[]})",
       "stile sconosciuto \"transparent\""},
      {"no size", R"({"controls":[]})", "dimensioni mancanti"},
      {"no position", R"({"size":[50,20],"controls":[{"id":3,"kind":"button"}]})", "posizione mancante"},
      {"not a template", "[1,2", "testo non valido"},
      {"empty", "", "non trovato"},
  };
  for (const Case& c : cases) {
    std::string error;
    QDialog* dialog = platform::BuildDialogFromTemplate(c.text, "prova7", nullptr, &error);
    EXPECT_EQ(dialog, nullptr) << c.what;
    // Deleting nullptr does nothing; if the builder did return a dialog, it is freed here.
    delete dialog;
    // Every message names "modello" followed by the name passed in, here prova7.
    EXPECT_NE(error.find("modello prova7"), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
  }
  // A text of exactly 259 bytes still fits.
  QString fits = QString(129, QChar(0xE0)) + "x";
  // 129 "à" take 258 bytes of UTF-8, and the "x" makes 259, one byte under the 260 refused above.
  std::unique_ptr<QDialog> ok(platform::BuildDialogFromTemplate(
      (R"({"size":[50,20],"controls":[{"id":7,"kind":"static","rect":[1,1,10,10],"text":")" + fits + R"("}]})")
          .toUtf8(),
      "prova8", nullptr));
  EXPECT_TRUE(ok);

  std::string error;
  // A menu item with no id is refused as "identificativo mancante", the same reason as a control
  // with no id.
  EXPECT_EQ(platform::BuildMenuFromTemplate(R"({"items":[{"text":"File","items":[{"text":"Apri"}]}]})", "prova9",
                                            nullptr, &error),
            nullptr);
  EXPECT_NE(error.find("modello prova9"), std::string::npos) << error;
  EXPECT_NE(error.find("identificativo mancante"), std::string::npos) << error;
  EXPECT_EQ(platform::BuildDialog(4242, nullptr, &error), nullptr);
  // BuildDialog names its template "dialog" followed by the number, as the message shows.
  EXPECT_NE(error.find("modello dialog4242: non trovato"), std::string::npos) << error;
  EXPECT_EQ(platform::BuildMenu(4242, nullptr), nullptr);
  // The menu and toolbar builders also return nullptr for a number with no template.
  EXPECT_EQ(platform::BuildToolBar(4242, nullptr), nullptr);
}

// Builds a dialog and a menu on a worker thread; both builders return nullptr, and the dialog's
// error names where it was built.
TEST_F(ResourceLibraryTest, WidgetsAreBuiltOnlyOnTheGuiThread) {
  QDialog* dialog = nullptr;
  QMenu* menu = nullptr;
  std::string error;
  std::thread worker([&] {
    dialog = platform::BuildDialog(10145, nullptr, &error);
    menu = platform::BuildMenu(10006, nullptr);
  });
  // The lambda writes dialog, menu and error by reference, so they are read only after join.
  worker.join();
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(menu, nullptr);
  EXPECT_NE(error.find("modello dialog10145: costruito fuori dal thread"), std::string::npos) << error;
}

}  // namespace
