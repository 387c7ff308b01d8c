// The file list in process: what each kind of path shows, drops, removal, the enabling and labels
// that a selection gives through the view, the view styles, the encrypt questions.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QMimeData>
#include <QItemSelectionModel>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QTreeView>
#include <QToolBar>
#include <QUrl>

#include <fcntl.h>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "client/FileOrFolderDialog.h"
#include "client/MainFrame.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/DialogControls.h"
#include "platform/MenuBuilder.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using namespace kdltest;
using lumadex::testsupport::WriteFile;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QJsonObject Kind(int kind) { return {{"code", 0}, {"i", QJsonArray{0, kind, 0}}}; }

class FileListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset();
        ASSERT_TRUE(program.Start());
        // The list is a raw pointer taken from the started app, so it is only used while
        // program.app lives; TearDown resets the app.
        list = program.app->List();
        Reset();
    }
    // The app is released here, before the fixture's members are destroyed, so it goes while the
    // temporary folder still exists.
    void TearDown() override { program.app.reset(); }

    // Adds the entry named name inside the test folder. The tests read the result as 0 for an
    // added row and 1 for a refused one, and the hint defaults to NO_HINT.
    int Add(const std::string& name, int hint = kdl::NO_HINT) { return list->AddFileItem(Q(dir.path), Q(name), hint); }
    // Reads the text of a model cell; the tests use column 0 for the name, 1 for the size and 2
    // for the folder.
    QString Cell(int row, int column) { return list->Model().item(row, column)->text(); }
    // Replaces the selection with whole rows through the list's own selection model, so the list
    // sees the change as it would a user's. An empty list leaves nothing selected.
    void Select(const QList<int>& rows)
    {
        list->Selection()->clearSelection();
        for (int row : rows)
            list->Selection()->select(list->Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QString Label(QMenu* menu, int command) { return platform::FindCommand(menu, command)->text(); }
    // "collegamento", a link to the folder altrove/cartella, and a doc.txt beside each: the name
    // collegamento/../doc.txt reaches altrove/doc.txt, whose real path this gives.
    QString LinkBesideADocument()
    {
        mkdir((dir.path + "/altrove").c_str(), 0700);
        mkdir((dir.path + "/altrove/cartella").c_str(), 0700);
        WriteFile(dir.path + "/altrove/doc.txt", "dove porta il collegamento");
        WriteFile(dir.path + "/doc.txt", "accanto al collegamento");
        // The target comes first and the link second, so collegamento points at altrove/cartella.
        symlink((dir.path + "/altrove/cartella").c_str(), (dir.path + "/collegamento").c_str());
        // The canonical path also resolves any link in the temporary folder's own path, so it
        // matches a path the list has resolved.
        return QFileInfo(Q(dir.path + "/altrove")).canonicalFilePath() + "/doc.txt";
    }

    TempDir dir;
    Program program;
    // Null until SetUp fills it.
    kdl::CRowListView* list = nullptr;
};

TEST_F(FileListTest, EachKindOfPathShowsOrIsRefused)
{
    WriteFile(dir.path + "/vuoto.txt", "");
    WriteFile(dir.path + "/mille.bin", std::string(1000, 'x'));
    WriteFile(dir.path + "/perché è così.pdf", "pdf");
    mkdir((dir.path + "/cartella").c_str(), 0700);
    symlink((dir.path + "/cartella").c_str(), (dir.path + "/collegamento").c_str());
    mkfifo((dir.path + "/tubo").c_str(), 0600);
    {
        const int fd = open((dir.path + "/grande.img").c_str(), O_WRONLY | O_CREAT, 0600);
        // 5 << 30 is 5,368,709,120 bytes, which the size column is expected to show as "5 GB".
        ASSERT_EQ(ftruncate(fd, off_t(5) << 30), 0);  // sparse: no disk used
        close(fd);
    }
    // Added is the expected return of Add. A null size means no row is checked.
    struct Case {
        std::string name;
        int added;
        const char* size;
    };
    // Refused: the fifo, a name that does not exist, a second mille.bin after the first, and an
    // empty name. The folder and the link to it show "-" for the size. The 1000-byte file shows "1
    // KB" and the 3-byte pdf "3 Bytes".
    const Case cases[] = {
        {"vuoto.txt", 0, "0 Bytes"},       {"mille.bin", 0, "1 KB"},  {"perché è così.pdf", 0, "3 Bytes"},
        {"cartella", 0, "-"},              {"collegamento", 0, "-"},  {"grande.img", 0, "5 GB"},
        {"tubo", 1, nullptr},              {"manca.txt", 1, nullptr}, {"mille.bin", 1, nullptr},
        {"", 1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Add(c.name), c.added) << c.name;
        if (c.added != 0 || !c.size) continue;
        // Each accepted add is expected to land in the last row.
        const int row = list->Model().rowCount() - 1;
        EXPECT_EQ(Cell(row, 0), Q(c.name));
        EXPECT_EQ(Cell(row, 1), c.size) << c.name;
        // The folder column holds dir.path as given, not resolved.
        EXPECT_EQ(Cell(row, 2), Q(dir.path));
    }
    // An empty folder with a plain name is refused as well.
    EXPECT_EQ(list->AddFileItem("", "a", -1), 1);
    EXPECT_TRUE(list->FindItem(Q(dir.path + "/perché è così.pdf")));
    // Lookups compare the path exactly, so a case-only difference finds nothing.
    EXPECT_FALSE(list->FindItem(Q(dir.path + "/PERCHÉ È COSÌ.PDF")));  // never lower-cased
    // Files were asked for their kind, folders never.
    for (const QJsonArray& call : Calls("GetFileTypeP7")) EXPECT_FALSE(call[1].toString().endsWith("cartella"));

    // Root reads a file whatever its mode, so the unreadable case is only checked for other users.
    // Such a file is still added, with "-" for its size.
    if (geteuid() != 0) {
        WriteFile(dir.path + "/segreto.txt", "x");
        chmod((dir.path + "/segreto.txt").c_str(), 0);
        EXPECT_EQ(Add("segreto.txt"), 0);
        EXPECT_EQ(Cell(list->Model().rowCount() - 1, 1), "-");
    }
}

TEST_F(FileListTest, DropsAddFilesAndRefuseTheRest)
{
    WriteFile(dir.path + "/a.txt", "a");
    WriteFile(dir.path + "/b.txt", "b");
    int opened = -1;
    // The road that opens a document is replaced by a recorder of the row it was given.
    list->Roads().openDocument = [&](int row) { opened = row; };
    // Of the four URLs, the web one and the repeated a.txt are refused with the same message each.
    // That leaves 2 rows and the last added, row 1, opened.
    list->DropUrls({QUrl::fromLocalFile(Q(dir.path + "/a.txt")), QUrl("https://example.org/x.pdf"),
                    QUrl::fromLocalFile(Q(dir.path + "/b.txt")), QUrl::fromLocalFile(Q(dir.path + "/a.txt"))});
    EXPECT_EQ(list->Model().rowCount(), 2);
    EXPECT_EQ(program.recorder.Texts(),
              QStringList(2, "L'elemento non è stato aggiunto all'elenco: è vuoto o è già presente."));
    EXPECT_EQ(opened, 1);  // the last row

    // The same through the view: a drop of a file:// list.
    WriteFile(dir.path + "/d.txt", "d");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Q(dir.path + "/d.txt")), QUrl("mailto:a@b.it")});
    QWidget* viewport = list->CurrentView()->viewport();
    // The view only takes the drop after it has accepted the drag entering it.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);  // makes the view the drop's target
    EXPECT_TRUE(enter.isAccepted());
    // d.txt becomes the third row. The mailto URL raises the third message box.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    EXPECT_EQ(list->Model().rowCount(), 3);
    EXPECT_EQ(program.recorder.boxes.size(), 3u);

    // "Apri": a chosen item is added and opened; cancelling does nothing.
    WriteFile(dir.path + "/c.txt", "c");
    // The chooser returns this path, so c.txt becomes row 3 and is opened.
    program.recorder.chosen = {Q(dir.path + "/c.txt")};
    list->Execute(kdl::CMD_OPEN);
    EXPECT_EQ(list->Model().rowCount(), 4);
    EXPECT_EQ(opened, 3);
    list->Execute(kdl::CMD_OPEN);
    EXPECT_EQ(list->Model().rowCount(), 4);

    // The arrows open the row they move to, Delete removes while removal is on.
    Select({1});
    list->OnLeftClick();
    for (const auto& [key, row] : {std::pair{Qt::Key_Down, 2}, std::pair{Qt::Key_Up, 0}}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(list->CurrentView(), &press);
        EXPECT_EQ(opened, row);
    }
    // Delete asks for confirmation first; the queued yes lets it remove the selected row, 4 rows
    // down to 3.
    program.recorder.answers = {platform::IDYES};
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(list->CurrentView(), &del);
    EXPECT_EQ(list->Model().rowCount(), 3);

    // A ".." after a link leads where the link leads, as for the kernel.
    const QString reached = LinkBesideADocument();
    // A textual clean-up would give dir/doc.txt. The list goes through the link instead, to
    // altrove/doc.txt.
    list->DropUrls({QUrl::fromLocalFile(Q(dir.path + "/collegamento/../doc.txt"))});
    ASSERT_EQ(list->Model().rowCount(), 4);
    EXPECT_EQ(list->PathOf(3), reached);
}

TEST_F(FileListTest, TheChooserTakesAFileOrAFolder)
{
    mkdir((dir.path + "/cartella").c_str(), 0700);
    const QString reached = LinkBesideADocument();
    struct Case {
        QString typed;
        int button;
        QString chosen;
    };
    // The trailing slash and the "/../cartella/" detour both resolve to the plain folder. A
    // relative path gives an empty result, and so does button 2 with a valid folder.
    const Case cases[] = {
        {Q(dir.path + "/cartella"), 1, Q(dir.path + "/cartella")},
        {Q(dir.path + "/cartella/../cartella/"), 1, Q(dir.path + "/cartella")},
        {Q(dir.path + "/collegamento/../doc.txt"), 1, reached},
        {"relativo.txt", 1, ""},
        {Q(dir.path + "/cartella"), 2, ""},
    };
    for (const Case& c : cases) {
        QString title;
        // A zero-delay timer fires once the chooser's own event loop runs. It fills in the visible
        // window with the chooser's title, types the case's path and presses the case's button.
        QTimer::singleShot(0, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible() || window->windowTitle() != kdl::CHOOSER_TITLE) continue;
                title = window->windowTitle();
                qobject_cast<QLineEdit*>(platform::FindControl(window, kdl::CHOOSER_PATH_FIELD))->setText(c.typed);
                qobject_cast<QPushButton*>(platform::FindControl(window, c.button))->click();
            }
        });
        EXPECT_EQ(kdl::ChooseFileOrFolder(list), c.chosen) << c.typed.toStdString();
        // A title is only recorded when the timer found the chooser, so this also proves the
        // window was shown, and with this title.
        EXPECT_EQ(title, "Seleziona File o cartelle");
    }
}

TEST_F(FileListTest, RemovalTakesExactlyTheSelectedRowsAndDeleteFollowsTheFlag)
{
    for (int i = 0; i < 6; ++i) {
        WriteFile(dir.path + "/f" + std::to_string(i) + ".txt", "x");
        ASSERT_EQ(Add("f" + std::to_string(i) + ".txt"), 0);
    }
    // Rows 2 and 5 are apart, so removing by index one at a time would shift f5 to row 4 after row
    // 2 goes. The expected names rule that out.
    Select({2, 5});
    list->OnLeftClick();
    EXPECT_TRUE(list->Flags().remove);
    // The first answer is no and must leave all six rows. The second is yes.
    program.recorder.answers = {platform::IDNO};
    list->Execute(kdl::CMD_REMOVE);
    EXPECT_EQ(list->Model().rowCount(), 6);
    program.recorder.answers = {platform::IDYES};
    list->Execute(kdl::CMD_REMOVE);
    QStringList names;
    for (int row = 0; row < list->Model().rowCount(); ++row) names << Cell(row, 0);
    EXPECT_EQ(names, (QStringList{"f0.txt", "f1.txt", "f3.txt", "f4.txt"}));
    EXPECT_EQ(program.recorder.boxes.back().text, "Vuoi togliere dall'elenco le righe selezionate?");
    // Only "Apri" is on now: Delete does nothing.
    EXPECT_FALSE(list->Flags().remove);
    program.recorder.boxes.clear();
    list->Execute(kdl::CMD_REMOVE);
    EXPECT_TRUE(program.recorder.boxes.empty());

    // A file deleted behind the program's back leaves at the next click, a folder stays.
    mkdir((dir.path + "/d").c_str(), 0700);
    // The folder becomes row 4, after f0, f1, f3 and f4. Deleting f1 then empties row 1 of the
    // next selection.
    ASSERT_EQ(Add("d"), 0);
    unlink((dir.path + "/f1.txt").c_str());
    Select({1, 4});
    list->OnLeftClick();
    EXPECT_EQ(program.recorder.Texts(), QStringList{"Il file selezionato non esiste più: viene tolto dall'elenco."});
    EXPECT_FALSE(list->FindItem(Q(dir.path + "/f1.txt")));
    EXPECT_TRUE(list->FindItem(Q(dir.path + "/d")));
}

TEST_F(FileListTest, SelectionsEnableAndLabelTheCommands)
{
    WriteFile(dir.path + "/a.p7m", "x");
    WriteFile(dir.path + "/b.p7m", "x");
    mkdir((dir.path + "/d").c_str(), 0700);
    // One kind reply is queued for each .p7m add. The folder d asks for none.
    Push("GetFileTypeP7", Kind(1));
    Push("GetFileTypeP7", Kind(1));
    ASSERT_EQ(Add("a.p7m"), 0);
    ASSERT_EQ(Add("b.p7m"), 0);
    ASSERT_EQ(Add("d"), 0);
    QMenu* menu = list->OperationMenu();
    QToolBar* toolBar = program.app->Frame()->ToolBar();

    // Two signed documents by right click: "Firma" on, labelled for the basket.
    Select({0, 1});
    // Preparing the menu asks again for the kind of each of the two selected files.
    Push("GetFileTypeP7", Kind(1));
    Push("GetFileTypeP7", Kind(1));
    list->PrepareOperationMenu(menu);
    EXPECT_TRUE(list->Flags().sign);
    EXPECT_EQ(Label(menu, kdl::CMD_SIGN), "Firma (basket)");
    EXPECT_EQ(Label(list->SignMenu(), kdl::CMD_SIGN), "Firma (basket)");
    EXPECT_TRUE(platform::FindCommand(toolBar, kdl::CMD_SIGN)->isEnabled());
    int basket = 0, signing = 0;
    list->Roads().sendToBasket = [&](int operation) { basket = operation; };
    list->Roads().signSelected = [&](int operation) { signing = operation; };
    // With two rows selected the command goes to the basket road only, with operation 10.
    list->Execute(kdl::CMD_SIGN);
    EXPECT_EQ(basket, 10);
    EXPECT_EQ(signing, 0);

    // One document: the single labels; signing needs it shown.
    Select({0});
    // Signing one document takes its path from the tree road.
    list->Roads().treePath = [&] { return Q(dir.path + "/a.p7m"); };
    list->Roads().openDocument = [](int) {};  // the list alone: the opening has its own tests
    Push("GetFileTypeP7", Kind(1));
    list->OnLeftClick();
    EXPECT_EQ(Label(menu, kdl::CMD_SIGN), "Firma");
    EXPECT_TRUE(list->Flags().sign);
    EXPECT_TRUE(list->Flags().decryptVerify);
    list->Execute(kdl::CMD_SIGN);
    // With one row selected the same command reaches the signing road instead, with 10.
    EXPECT_EQ(signing, 10);

    // A folder with a file: no signature, the folder operations on.
    Select({0, 2});
    // One reply only, since the folder in row 2 is not asked for its kind.
    Push("GetFileTypeP7", Kind(1));
    list->OnLeftClick();
    const kdl::OperationFlags& f = list->Flags();
    EXPECT_FALSE(f.sign || f.qualifiedSign || f.signEncrypt || f.decryptVerify);
    EXPECT_TRUE(f.encrypt && f.protect && f.timeStamp && f.secureDelete && f.open);
    EXPECT_TRUE(platform::FindCommand(toolBar, kdl::CMD_ENCRYPT)->isEnabled());
    EXPECT_FALSE(platform::FindCommand(toolBar, kdl::CMD_SIGN)->isEnabled());

    // Encrypt asks what becomes of the plaintext; the answer picks the wipe mode.
    struct Case {
        // SureDel is the configuration value replied to GetConfValue. Mode is the wipe mode the
        // processing road should receive.
        const char* sureDel;
        int answer;
        int mode;  // -1 nothing started
    };
    // Yes gives mode 2 when the setting is "1" and mode 1 when it is "0". No gives mode 0, and
    // cancel starts nothing.
    for (const Case& c : {Case{"1", platform::IDYES, 2}, Case{"0", platform::IDYES, 1}, Case{"1", platform::IDNO, 0},
                          Case{"1", platform::IDCANCEL, -1}}) {
        int mode = -1;
        list->Roads().processSelected = [&](int operation, int wipe) {
            // CMD_PROTECT reaches the processing road as operation 100.
            EXPECT_EQ(operation, 100);
            mode = wipe;
        };
        Push("GetConfValue", {{"code", 0}, {"s", QJsonArray{c.sureDel}}});
        program.recorder.answers = {c.answer};
        list->Execute(kdl::CMD_PROTECT);
        EXPECT_EQ(mode, c.mode);
        EXPECT_TRUE(program.recorder.boxes.back().text.startsWith(
            c.sureDel == std::string("1") ? "Vuoi eliminare in maniera sicura" : "Vuoi eliminare il documento"));
    }
}

TEST_F(FileListTest, StylesKeepTheirViewTypesAndOneSelection)
{
    WriteFile(dir.path + "/a.txt", "a");
    ASSERT_EQ(Add("a.txt"), 0);
    kdl::CMainFrame* frame = program.app->Frame();
    // The style commands are looked up in the second submenu of the main menu.
    QMenu* styles = platform::SubMenu(frame->MainMenu(), 1);
    struct Case {
        int command, type;
    };
    // DETAILS is run twice so that repeating a style keeps it checked rather than toggling it.
    for (const Case& c : {Case{kdl::CMD_STYLE_ICONS, 0}, Case{kdl::CMD_STYLE_SMALL_ICONS, 2}, Case{kdl::CMD_STYLE_DETAILS, 1},
                          Case{kdl::CMD_STYLE_DETAILS, 1}}) {
        frame->Execute(c.command);
        EXPECT_EQ(list->GetViewType(), c.type);
        // Exactly the style just run is checked.
        for (int each : {kdl::CMD_STYLE_ICONS, kdl::CMD_STYLE_SMALL_ICONS, kdl::CMD_STYLE_DETAILS})
            EXPECT_EQ(platform::FindCommand(styles, each)->isChecked(), each == c.command);
    }
    // Type 3 is accepted directly though no menu command sets it.
    list->SetViewType(3);
    EXPECT_EQ(list->GetViewType(), 3);
    Select({0});
    // A row selected through the list shows in the current view's selection model after all the
    // style changes.
    EXPECT_TRUE(list->CurrentView()->selectionModel()->isRowSelected(0, {}));
}

// Enabling follows the selection however it changes; only the left button opens a row, the right
// one offers the menu.
TEST_F(FileListTest, EnablingFollowsTheSelectionAndOnlyTheLeftButtonOpens)
{
    WriteFile(dir.path + "/a.txt", "a");
    WriteFile(dir.path + "/b.txt", "b");
    ASSERT_EQ(Add("a.txt"), 0);
    ASSERT_EQ(Add("b.txt"), 0);
    int opened = -1;
    list->Roads().openDocument = [&](int row) { opened = row; };
    QAbstractItemView* view = list->CurrentView();
    QWidget* viewport = view->viewport();
    auto mouse = [&](QEvent::Type type, Qt::MouseButton button, QPoint at) {
        // Each press or double-click is followed by its release, and both go to the viewport,
        // where the item view takes its mouse input.
        QMouseEvent event(type, at, viewport->mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
        QMouseEvent up(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &up);
    };
    const QPoint rowA = view->visualRect(list->Model().index(0, 0)).center();
    const QPoint rowB = view->visualRect(list->Model().index(1, 0)).center();
    // A point three pixels above the viewport's bottom; the assertion makes sure no row reaches
    // it.
    const QPoint empty(rowA.x(), viewport->height() - 3);
    ASSERT_FALSE(view->indexAt(empty).isValid());

    // A left press on row A both opens row 0 and enables the commands for a selected file.
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, rowA);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(list->Flags().encrypt);
    EXPECT_TRUE(list->Flags().remove);

    // A left click on empty space clears the selection, which leaves only opening enabled.
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, empty);
    EXPECT_FALSE(list->Selection()->hasSelection());
    EXPECT_TRUE(list->Flags().open);
    EXPECT_FALSE(list->Flags().encrypt);
    EXPECT_FALSE(list->Flags().remove);
    EXPECT_FALSE(list->Flags().signEncrypt);

    // Keys and a road's own selecting count as much as clicks.
    list->Selection()->select(list->Model().index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_TRUE(list->Flags().encrypt);
    list->Selection()->clearSelection();
    EXPECT_FALSE(list->Flags().encrypt);

    opened = -1;
    mouse(QEvent::MouseButtonPress, Qt::RightButton, rowB);
    // Neither a right press nor a right double-click opens, though the press selects the row.
    mouse(QEvent::MouseButtonDblClick, Qt::RightButton, rowB);
    EXPECT_EQ(opened, -1) << "the right button opened a document";
    EXPECT_TRUE(list->Flags().encrypt);  // the right click selected the row
    bool menuShown = false;
    // The timer can only fire inside an event loop. It is started before the context-menu event
    // and stopped after it, so a shown popup is seen and closed while that event is still being
    // handled.
    QTimer closeMenu;
    QObject::connect(&closeMenu, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuShown = popup == list->OperationMenu();
            popup->close();
        }
    });
    closeMenu.start(10);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, rowB, viewport->mapToGlobal(rowB));
    QApplication::sendEvent(viewport, &menu);
    closeMenu.stop();
    EXPECT_TRUE(menuShown);
    EXPECT_EQ(opened, -1);

    mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, rowB);
    EXPECT_EQ(opened, 1);

    // Rows removed behind the selection leave no stale enabling.
    list->Model().removeRows(0, 2);
    EXPECT_FALSE(list->Flags().encrypt);
    EXPECT_FALSE(list->Flags().remove);
}

// A folder is a row the operations pack into an archive: however it is added, it is selected for
// them with no message, and the documents shown before are closed as a click on it closes them.
TEST_F(FileListTest, AnAddedFolderIsSelectedForTheOperationsThatPackIt)
{
    WriteFile(dir.path + "/a.txt", "a");
    std::vector<int> opened;
    int closed = 0;
    list->Roads().openDocument = [&](int row) { opened.push_back(row); };
    list->Roads().closeDocuments = [&] { ++closed; };
    // The three ways a folder can be added: the Apri chooser, a drop, and AddAndShow.
    const std::function<void(const QString&)> ways[] = {
        [&](const QString& path) {
            program.recorder.chosen = {path};
            list->Execute(kdl::CMD_OPEN);
        },
        [&](const QString& path) { list->DropUrls({QUrl::fromLocalFile(path)}); },
        [&](const QString& path) { list->AddAndShow({path}); },
    };
    for (size_t way = 0; way < std::size(ways); ++way) {
        const std::string folder = dir.path + "/cartella" + std::to_string(way);
        mkdir(folder.c_str(), 0700);
        // Each way starts with a fresh folder, no selection, and cleared counters and messages.
        Select({});
        opened.clear();
        closed = 0;
        program.recorder.boxes.clear();
        ways[way](Q(folder));
        const int row = list->Model().rowCount() - 1;
        EXPECT_EQ(list->PathOf(row), Q(folder)) << way;
        EXPECT_TRUE(program.recorder.Texts().isEmpty()) << way << ": " << program.recorder.Texts().join('|').toStdString();
        EXPECT_TRUE(opened.empty()) << way;
        // At least one call to the close road counts, since a way may close more than once.
        EXPECT_GE(closed, 1) << way;
        EXPECT_EQ(list->Selection()->selectedRows().size(), 1) << way;
        EXPECT_TRUE(list->Selection()->isRowSelected(row, {})) << way;
        const kdl::OperationFlags& f = list->Flags();
        EXPECT_TRUE(f.encrypt && f.protect && f.timeStamp && f.secureDelete) << way;
        EXPECT_FALSE(f.sign || f.viewFile) << way;
    }

    // A file is opened; one listed already is opened again, not added twice.
    opened.clear();
    // The three folders fill rows 0 to 2, so a.txt is row 3. Adding it again opens row 3 a second
    // time.
    list->AddAndShow({Q(dir.path + "/a.txt")});
    list->AddAndShow({Q(dir.path + "/a.txt")});
    EXPECT_EQ(opened, (std::vector<int>{3, 3}));
    EXPECT_EQ(list->Model().rowCount(), 4);
}

// Paths the program is given that cannot be added are named in one message, and the others are
// added all the same, the last one shown.
TEST_F(FileListTest, GivenPathsThatCannotBeAddedAreNamedInOneMessage)
{
    std::vector<int> opened;
    list->Roads().openDocument = [&](int row) { opened.push_back(row); };
    mkfifo((dir.path + "/tubo").c_str(), 0600);
    QStringList paths;
    for (int i = 0; i < 50; ++i) {
        const std::string name = dir.path + "/f" + std::to_string(i) + ".txt";
        // The files with i % 4 == 3 (3, 7, ..., 47) are never written: 12 missing, 38 present.
        if (i % 4 != 3) WriteFile(name, "x");
        paths << Q(name);
    }
    // With the fifo, the relative name and the web URL, 15 paths are refused.
    paths << Q(dir.path + "/tubo") << "relativo.txt" << "https://example.org/x.pdf";
    list->AddAndShow(paths);
    EXPECT_EQ(list->Model().rowCount(), 38);
    EXPECT_EQ(opened, std::vector<int>{37});
    ASSERT_EQ(program.recorder.boxes.size(), 1u);
    const QString text = program.recorder.boxes.front().text;
    EXPECT_TRUE(text.startsWith("Questi elementi non sono stati aggiunti all'elenco")) << text.toStdString();
    // Only the first ten refused paths are named, f3 through f39. F43, f47 and the last three are
    // counted instead, 10 + 5 = 15.
    EXPECT_TRUE(text.contains(Q(dir.path + "/f3.txt\n")) && text.contains(Q(dir.path + "/f39.txt\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(Q(dir.path + "/f43.txt"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith("… e altri 5.")) << text.toStdString();
}

// Long names and folders are shown whole, with a horizontal scroll, and an entry directly in "/"
// has "/" for its folder.
TEST_F(FileListTest, ColumnsShowWholeNamesAndRootEntriesAreListed)
{
    const std::string name = std::string(120, 'n') + ".txt";
    WriteFile(dir.path + "/" + name, "x");
    ASSERT_EQ(Add(name), 0);
    auto* details = qobject_cast<QTreeView*>(list->CurrentView());
    ASSERT_TRUE(details);
    const QFontMetrics metrics(details->font());
    // The name and folder columns are at least as wide as their text, so neither is cut.
    EXPECT_GE(details->header()->sectionSize(kdl::CRowListView::NAME), metrics.horizontalAdvance(Q(name)));
    EXPECT_GE(details->header()->sectionSize(kdl::CRowListView::FOLDER), metrics.horizontalAdvance(Q(dir.path)));
    EXPECT_NE(details->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // Called with a full path and a hint. An entry directly under "/" gets "/" as its folder and
    // keeps "/etc" as its path.
    ASSERT_EQ(list->AddFileItem("/etc", kdl::NO_HINT), 0);
    const int row = list->Model().rowCount() - 1;
    EXPECT_EQ(Cell(row, 0), "etc");
    EXPECT_EQ(Cell(row, 2), "/");
    EXPECT_EQ(list->PathOf(row), "/etc");
    EXPECT_TRUE(list->FindItem("/etc"));
    EXPECT_EQ(list->AddFileItem("/etc", kdl::NO_HINT), 1);  // listed once
}


}  // namespace
