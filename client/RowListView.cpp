/*
 * Holds the file list: one three-column model (name, size, folder) shown either by a details tree
 * or by an icon list in a stack. Paths come in through the open dialog, drops and AddAndShow, and
 * AddFileItem classifies each path with stat before adding it. Each selection change or finished
 * row removal runs FollowSelection. It gathers the selection (kinds from the service, which path
 * the views show), computes OperationFlags, and ApplyFlags pushes them to every followed menu and
 * toolbar. Execute checks the flag again and hands the work to the roads_ callbacks, any of which
 * may be unset.
 */
#include "client/RowListView.h"

#include <QAction>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QMenu>
#include <QMimeData>
#include <QStackedWidget>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "client/FileSizeText.h"
#include "client/KdlApp.h"
#include "clientkit/core/FileNames.h"
#include "platform/MenuBuilder.h"
#include "platform/MessageBox.h"
#include "platform/OutsideFile.h"
#include "platform/ResourceLibrary.h"

namespace kdl {

namespace {

constexpr int NO_SIZE_ROLE = Qt::UserRole + 1;  // true for a row whose size reads "-"
constexpr int FOLDER_ROLE = Qt::UserRole + 2;   // true for a folder (not a file that cannot be read)
// Names listed in the message about paths given to the program that could not be added.
constexpr int MAX_NAMED_PATHS = 10;
const QString NOT_ADDED = QStringLiteral(
    "Questi elementi non sono stati aggiunti all'elenco perché non esistono oppure non sono né file né cartelle:\n\n%1");
const QString NOT_ADDED_MORE = QStringLiteral("\n… e altri %1.");
const QString NO_SIZE = QStringLiteral("-");
constexpr int MIN_COLUMN_WIDTH = 130;

const QString DELETE_QUESTION_SURE = QStringLiteral(
    "Vuoi eliminare in maniera sicura il documento in chiaro?\n\nSI  cifra ed elimina in maniera sicura il file\n\n"
    "NO  cifra e mantieni il file\n\nANNULLA  interrompi l'operazione");
const QString DELETE_QUESTION = QStringLiteral(
    "Vuoi eliminare il documento in chiaro?\n\nSI  cifra ed elimina il file\n\nNO  cifra e mantieni il file\n\n"
    "ANNULLA  interrompi l'operazione");

// How a path is shown: a folder, a regular file with its size (or "-" when it cannot be read),
// or refused (missing, a FIFO, a device, a socket). Classified before anything is opened, so a
// FIFO is never opened.
struct PathClass {
    bool refused = true;
    bool folder = false;
    QString sizeText;
};

// stat follows links. Folders get "-" as their size. A regular file is opened only to read its
// size, and if opening fails it stays listed with "-".
PathClass Classify(const QString& path)
{
    PathClass result;
    const QByteArray native = path.toUtf8();
    struct stat st;
    if (stat(native.constData(), &st) != 0) return result;
    if (S_ISDIR(st.st_mode)) {
        result.refused = false;
        result.folder = true;
        result.sizeText = NO_SIZE;
        return result;
    }
    if (!S_ISREG(st.st_mode)) return result;
    result.refused = false;
    int64_t size = 0;
    const int fd = platform::OpenOutsideFile(native.constData(), platform::OutsideLinks::FOLLOW, &size);
    result.sizeText = fd < 0 ? NO_SIZE : FormatFileSize(double(size));
    if (fd >= 0) close(fd);
    return result;
}

// whole receives the built menu, and its first submenu is returned. A missing resource gives null.
QMenu* FirstPopup(int id, QWidget* parent, QMenu*& whole)
{
    whole = platform::BuildMenu(id, parent);
    return whole ? platform::SubMenu(whole, 0) : nullptr;
}

}  // namespace

CRowListView::CRowListView(CKDLApp& app, QWidget* parent) : QWidget(parent), app_(app)
{
    setObjectName(QStringLiteral("fileList"));
    model_.setColumnCount(3);
    stack_ = new QStackedWidget(this);
    details_ = new QTreeView(stack_);
    icons_ = new QListView(stack_);
    details_->setObjectName(QStringLiteral("details"));
    icons_->setObjectName(QStringLiteral("icons"));
    details_->setModel(&model_);
    icons_->setModel(&model_);
    // Both views share the details view's selection model, so Selection() and a switch between
    // views see the same rows.
    icons_->setSelectionModel(details_->selectionModel());
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(details_), static_cast<QAbstractItemView*>(icons_)}) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        view->setAcceptDrops(true);
        view->viewport()->setAcceptDrops(true);
        view->setDragDropMode(QAbstractItemView::DropOnly);
        // The viewport receives mouse and drop events, and the view itself receives keys, so the
        // filter watches both.
        view->viewport()->installEventFilter(this);
        view->installEventFilter(this);
        // The views report presses and double-clicks of every button: only the left one opens.
        connect(view, &QAbstractItemView::pressed, this, [this] {
            // eventFilter stores the button before the view emits pressed, so a right press does
            // not open anything.
            if (pressedButton_ == Qt::LeftButton) OnLeftClick();
        });
        connect(view, &QAbstractItemView::doubleClicked, this, [this] {
            if (pressedButton_ == Qt::LeftButton) Execute(CMD_VIEW_FILE);
        });
        // The pop-up is relabelled and re-enabled from the current selection each time it opens.
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
            if (!operationPopup_) return;
            PrepareOperationMenu(operationPopup_);
            operationPopup_->exec(view->viewport()->mapToGlobal(at));
        });
    }
    details_->setRootIsDecorated(false);
    details_->setAllColumnsShowFocus(true);
    details_->setSelectionBehavior(QAbstractItemView::SelectRows);
    details_->setIconSize(QSize(16, 16));
    icons_->setWordWrap(true);
    stack_->addWidget(details_);
    stack_->addWidget(icons_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);
    SetViewType(VIEW_REPORT);
    // The commands follow the selection however it changes: clicks (on empty space too), keys,
    // a road's own selecting, rows removed.
    // While rows are being removed the model is half changed: the selection they took with them is
    // followed once they are gone.
    connect(details_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (removingRows_ == 0) FollowSelection(false);
    });
    // The counter pairs each about-to-remove with its removed signal. Nested removals therefore
    // follow the selection only when the counter is back at zero.
    connect(&model_, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { ++removingRows_; });
    connect(&model_, &QAbstractItemModel::rowsRemoved, this, [this] {
        --removingRows_;
        FollowSelection(false);
    });
}

CRowListView::~CRowListView()
{
    // The rows go with the model before the views: nothing is left to follow.
    details_->selectionModel()->disconnect(this);
    model_.disconnect(this);
}

// Returns false before connecting anything if any of the four menu resources is missing. Each
// pop-up becomes a flag follower, and its commands route to Execute.
bool CRowListView::Initialise()
{
    operationPopup_ = FirstPopup(10013, this, operationMenu_);
    signPopup_ = FirstPopup(10228, this, signMenu_);
    qualifiedPopup_ = FirstPopup(10235, this, qualifiedMenu_);
    encryptPopup_ = FirstPopup(10236, this, encryptMenu_);
    if (!operationPopup_ || !signPopup_ || !qualifiedPopup_ || !encryptPopup_) return false;
    for (QMenu* menu : {operationPopup_, signPopup_, qualifiedPopup_, encryptPopup_}) {
        FollowFlags(menu);
        platform::ForEachCommand(menu, [this](QAction* action, int command) {
            connect(action, &QAction::triggered, this, [this, command] { Execute(command); });
        });
    }
    model_.setHorizontalHeaderLabels({CKDLApp::Text(284), CKDLApp::Text(285), CKDLApp::Text(286)});
    // 130 pixels each, the same as MIN_COLUMN_WIDTH, which AddFileItem keeps as a floor.
    for (int column = 0; column < 3; ++column) details_->header()->resizeSection(column, 130);
    details_->header()->setStretchLastSection(false);
    details_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ApplyFlags();
    return true;
}

QItemSelectionModel* CRowListView::Selection() const
{
    return details_->selectionModel();
}

QAbstractItemView* CRowListView::CurrentView() const
{
    return viewType_ == VIEW_REPORT ? static_cast<QAbstractItemView*>(details_) : icons_;
}

void CRowListView::SetViewType(int type)
{
    // Only the two low bits count, so any value maps to one of the four types.
    viewType_ = type & 3;
    if (viewType_ == VIEW_REPORT) {
        stack_->setCurrentWidget(details_);
        return;
    }
    if (viewType_ == VIEW_ICON) {
        icons_->setViewMode(QListView::IconMode);
        icons_->setIconSize(QSize(32, 32));
        icons_->setGridSize(QSize(96, 72));
        icons_->setFlow(QListView::LeftToRight);
    } else {
        icons_->setViewMode(QListView::ListMode);
        icons_->setIconSize(QSize(16, 16));
        icons_->setGridSize(QSize());
        // List mode flows left to right for small icons and top to bottom for the remaining type.
        icons_->setFlow(viewType_ == VIEW_SMALL_ICON ? QListView::LeftToRight : QListView::TopToBottom);
    }
    icons_->setWrapping(true);
    icons_->setResizeMode(QListView::Adjust);
    icons_->setMovement(QListView::Static);
    stack_->setCurrentWidget(icons_);
}

QString CRowListView::JoinPath(const QString& folder, const QString& name)
{
    // Example: "/" with "a" gives "/a", and "/home/x" with "a" gives "/home/x/a".
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString CRowListView::PathOf(int row) const
{
    return JoinPath(model_.item(row, FOLDER)->text(), model_.item(row, NAME)->text());
}

int CRowListView::RowOf(const QString& path) const
{
    // A linear scan that rebuilds each row's path. The first match wins, and AddFileItem relies on
    // it to refuse duplicates.
    for (int row = 0; row < model_.rowCount(); ++row) {
        if (PathOf(row) == path) return row;
    }
    return -1;
}

bool CRowListView::FindItem(const QString& path) const
{
    return RowOf(path) >= 0;
}

int CRowListView::FileKind(const QString& path)
{
    int encoding = 0, kind = 0, detached = 0;
    QString err;
    // Any failed query reads as kind 0, so the file is treated as plain.
    if (app_.Client().GetFileTypeP7(path, encoding, kind, detached, err) != 0) return 0;
    return kind;
}

int CRowListView::AddFileItem(const QString& folder, const QString& name, int hint)
{
    // Returns 1 for an empty part, a name containing a slash, a duplicate or a refused path, and 0
    // when a row was added.
    if (folder.isEmpty() || name.isEmpty() || name.contains(u'/')) return 1;
    const QString path = JoinPath(folder, name);
    if (FindItem(path)) return 1;
    const PathClass kind = Classify(path);
    if (kind.refused) return 1;

    QIcon icon;
    // The hint numbers match the operation numbers Execute sends (10 sign, 20 encrypt, 40
    // qualified sign, 70 time stamp and so on). Without a hint, a file's icon comes from its kind:
    // 1 or 2 share the first icon and 3 takes another.
    if (hint == 10 || hint == 20 || hint == 30) {
        icon = platform::ResourceIcon(10029);
    } else if (hint == 40 || hint == 50) {
        icon = platform::ResourceIcon(10030);
    } else if (hint == 70) {
        icon = platform::ResourceIcon(10035);
    } else if (!kind.folder) {
        const int fileKind = FileKind(path);
        if (fileKind == 1 || fileKind == 2) icon = platform::ResourceIcon(10029);
        else if (fileKind == 3) icon = platform::ResourceIcon(10035);
    }
    // Folders, and files whose kind picked no resource icon, get the system icon.
    if (icon.isNull()) icon = QFileIconProvider().icon(QFileInfo(path));

    auto* nameItem = new QStandardItem(icon, name);
    // NO_SIZE_ROLE is true for folders and for unreadable files alike. FOLDER_ROLE separates the
    // two.
    nameItem->setData(kind.sizeText == NO_SIZE, NO_SIZE_ROLE);
    nameItem->setData(kind.folder, FOLDER_ROLE);
    QList<QStandardItem*> row{nameItem, new QStandardItem(kind.sizeText), new QStandardItem(folder)};
    for (QStandardItem* item : row) item->setEditable(false);
    model_.appendRow(row);
    // Names and folders are read whole: the columns grow with them and the view scrolls.
    for (int column = 0; column < 3; ++column) {
        details_->resizeColumnToContents(column);
        if (details_->header()->sectionSize(column) < MIN_COLUMN_WIDTH)
            details_->header()->resizeSection(column, MIN_COLUMN_WIDTH);
    }
    return 0;
}

int CRowListView::AddFileItem(const QString& path, int hint)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    // A file directly in "/" has "/" for its folder.
    return AddFileItem(slash == 0 ? QStringLiteral("/") : path.left(slash), path.mid(slash + 1), hint);
}

QList<int> CRowListView::SelectedRows() const
{
    QList<int> rows;
    // One index per fully selected row, sorted so callers can take the first row or walk them in
    // order.
    for (const QModelIndex& index : Selection()->selectedRows(NAME)) rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CRowListView::SelectAll()
{
    if (model_.rowCount() == 0) return;
    // The range spans all three columns. The selection model's signal then runs FollowSelection.
    Selection()->select(QItemSelection(model_.index(0, 0), model_.index(model_.rowCount() - 1, 2)),
                        QItemSelectionModel::Select);
}

// The question (string 223) comes first, and anything but Yes leaves the list unchanged. Before
// each removal, both views are closed if either of them shows that path.
void CRowListView::RemoveItems(bool ask, int index)
{
    if (ask && Box(CKDLApp::Text(223), platform::MB_YESNO) != platform::IDYES) return;
    auto closeViews = [this](const QString& path) {
        if (!roads_.closeDocuments) return;
        if ((roads_.treePath && roads_.treePath() == path) || (roads_.panePath && roads_.panePath() == path))
            roads_.closeDocuments();
    };
    if (index >= 0) {
        // Removing a single row leaves the flags to the rowsRemoved handler.
        if (index >= model_.rowCount()) return;
        closeViews(PathOf(index));
        model_.removeRow(index);
        return;
    }
    QList<int> rows = SelectedRows();
    // Removing from the highest row down keeps the remaining indices valid. Example: rows 1 and 3
    // go as 3, then 1.
    std::sort(rows.rbegin(), rows.rend());
    for (int row : rows) {
        closeViews(PathOf(row));
        model_.removeRow(row);
    }
    // The flags are then set as for an empty list, after the removals have already followed the
    // selection.
    SetOperationStates(flags_, LIST_EMPTY, false, false, 0, 0);
    ApplyFlags();
}

CRowListView::Gathered CRowListView::Gather(bool dropGone)
{
    Gathered g;
    g.state = model_.rowCount() == 0 ? LIST_EMPTY : Selection()->hasSelection() ? ROWS_SELECTED : NOTHING_SELECTED;
    if (g.state == ROWS_SELECTED && dropGone) {
        // A file deleted behind the program's back leaves the list.
        for (bool again = true; again;) {
            again = false;
            for (int row : SelectedRows()) {
                if (model_.item(row, NAME)->data(NO_SIZE_ROLE).toBool() || platform::CanOpenOutsideFile(PathOf(row))) continue;
                Box(CKDLApp::Text(218), platform::MB_OK);
                RemoveItems(false, row);
                again = true;
                break;
            }
        }
    }
    QString lastPath;
    // The scan stops at the first folder or unreadable row in row order. Only files before it give
    // kinds, and lastKind is that of the last one scanned.
    for (int row : SelectedRows()) {
        if (model_.item(row, NAME)->data(NO_SIZE_ROLE).toBool()) {
            g.folder = true;
            break;
        }
        lastPath = PathOf(row);
        g.lastKind = FileKind(lastPath);
        g.kinds.append(g.lastKind);
    }
    g.selectedCount = int(SelectedRows().size());
    // If the check removed every selected row, the state falls back to nothing selected, or to an
    // empty list.
    if (g.state == ROWS_SELECTED && g.selectedCount == 0) g.state = model_.rowCount() ? NOTHING_SELECTED : LIST_EMPTY;
    if (!lastPath.isEmpty()) {
        // Plain kinds are compared with the pane's document and envelopes with the tree's. An
        // empty shown path never matches.
        if (IsPlainKind(g.lastKind) && roads_.panePath) {
            const QString shown = roads_.panePath();
            g.shown = !shown.isEmpty() && shown == lastPath;
        } else if (roads_.treePath) {
            const QString shown = roads_.treePath();
            g.shown = !shown.isEmpty() && shown == lastPath;
        }
    }
    return g;
}

CRowListView::Gathered CRowListView::FollowSelection(bool dropGone)
{
    // The check pass may remove rows, which comes back here: the outer pass runs once more.
    if (following_) {
        followAgain_ = true;
        return {};
    }
    following_ = true;
    Gathered g;
    do {
        followAgain_ = false;
        g = Gather(dropGone);
        UpdateOperationMenus(operationPopup_, false, g.kinds);
        // For several files, shown is passed as true, and the table that follows sets every flag
        // again from filesOnly and lastKind.
        if (g.state == ROWS_SELECTED && g.selectedCount > 1 && !g.kinds.isEmpty()) {
            UpdateOperationMenus(operationPopup_, true, g.kinds);
            SetOperationStates(flags_, ROWS_SELECTED, true, g.folder, g.lastKind, g.selectedCount);
        } else {
            SetOperationStates(flags_, g.state, g.shown, g.folder, g.lastKind, g.selectedCount);
        }
        ApplyFlags();
    } while (followAgain_);
    following_ = false;
    return g;
}

void CRowListView::OnLeftClick()
{
    // dropGone removes missing files first. Exactly one file opens it, and anything else (none,
    // several, or a folder first) closes the shown documents.
    const Gathered g = FollowSelection(true);
    if (g.kinds.isEmpty() || g.selectedCount != 1) {
        if (roads_.closeDocuments) roads_.closeDocuments();
    } else if (roads_.openDocument) {
        roads_.openDocument(SelectedRows().first());
    }
}

void CRowListView::RefreshStates()
{
    const Gathered g = Gather();
    SetOperationStates(flags_, g.state, g.shown, g.folder, g.lastKind, g.selectedCount);
    ApplyFlags();
}

void CRowListView::PrepareOperationMenu(QMenu* menu)
{
    const Gathered g = Gather();
    UpdateOperationMenus(menu, false, g.kinds);
    SetOperationStates(flags_, g.state, g.shown, g.folder, g.lastKind, g.selectedCount);
    // Here the multiple-selection rules run after the table, so their sign, XML and PDF flags
    // stand in the menu about to open. Several rows close the shown documents.
    if (g.state == ROWS_SELECTED && g.selectedCount > 1 && !g.kinds.isEmpty()) UpdateOperationMenus(menu, true, g.kinds);
    if (g.selectedCount > 1 && roads_.closeDocuments) roads_.closeDocuments();
    ApplyFlags();
}

void CRowListView::Relabel(QMenu* menu, int menuId, bool multiple)
{
    if (!menu) return;
    // Without a signFamily callback, the Plain labels are used.
    const SignFamily family = roads_.signFamily ? roads_.signFamily() : SignFamily::Plain;
    for (QAction* action : menu->actions()) {
        const int text = LabelString(menuId, platform::CommandOf(action), multiple, family);
        if (text) action->setText(CKDLApp::Text(text));
    }
}

void CRowListView::UpdateOperationMenus(QMenu* menu, bool multiple, const QList<int>& kinds)
{
    if (multiple) {
        summary_ = SummariseKinds(kinds);
        ApplyMultipleSelection(flags_, summary_);
    }
    // The passed menu is relabelled with the list menu's numbers. The two sign pop-ups are always
    // relabelled too.
    Relabel(menu, 10013, multiple);
    Relabel(signPopup_, 10228, multiple);
    Relabel(qualifiedPopup_, 10235, multiple);
}

void CRowListView::FollowFlags(QWidget* menuOrToolBar)
{
    // Registering applies the current flags to the new follower at once.
    followers_.append(menuOrToolBar);
    ApplyFlags();
}

void CRowListView::ApplyFlags()
{
    // While marks exist, both sign-and-encrypt flags go off whatever the table said.
    if (roads_.marksExist && roads_.marksExist()) flags_.signEncrypt = flags_.qualifiedSignEncrypt = false;
    for (const QPointer<QWidget>& follower : followers_) {
        platform::ForEachCommand(follower, [this](QAction* action, int command) {
            // Only the list's own commands are touched, so other actions in a shared toolbar or
            // menu keep their state.
            if (Handles(command)) action->setEnabled(flags_.Enabled(command));
        });
    }
    emit FlagsChanged();
}

bool CRowListView::Handles(int command) const
{
    // Every command of the Command enum, and no others.
    switch (command) {
    case CMD_OPEN: case CMD_VIEW_FILE: case CMD_SELECT_ALL: case CMD_REMOVE: case CMD_SIGN: case CMD_QUALIFIED_SIGN:
    case CMD_XML_SIGN: case CMD_XML_QUALIFIED_SIGN: case CMD_PDF_SIGN: case CMD_PDF_QUALIFIED_SIGN:
    case CMD_SIGN_ENCRYPT: case CMD_QUALIFIED_SIGN_ENCRYPT: case CMD_ENCRYPT: case CMD_PROTECT: case CMD_TIMESTAMP:
    case CMD_DECRYPT_VERIFY: case CMD_SECURE_DELETE: case CMD_SIGN_MENU: case CMD_QUALIFIED_SIGN_MENU:
    case CMD_ENCRYPT_MENU:
        return true;
    default:
        return false;
    }
}

int CRowListView::Box(const QString& text, unsigned flags)
{
    return app_.MessageBoxHidingSplash(text, flags);
}

void CRowListView::SignCommand(int command, int operation)
{
    // The label as relabelled in the list's menu decides the route: a label naming the basket
    // sends the operation to the basket, and any other goes to signing.
    QAction* action = operationPopup_ ? platform::FindCommand(operationPopup_, command) : nullptr;
    if (action && NamesBasket(action->text())) {
        if (roads_.sendToBasket) roads_.sendToBasket(operation);
    } else if (roads_.signSelected) {
        roads_.signSelected(operation);
    }
}

int CRowListView::AskWipeMode()
{
    const bool sure = app_.IsSureDelete();
    const int answer = Box(sure ? DELETE_QUESTION_SURE : DELETE_QUESTION, platform::MB_YESNOCANCEL);
    // Yes gives 2 under the sure-delete setting and 1 otherwise. No gives 0. Cancel or closing the
    // box gives -1, and the caller then does nothing.
    if (answer == platform::IDYES) return sure ? 2 : 1;
    if (answer == platform::IDNO) return 0;
    return -1;
}

void CRowListView::Execute(int command)
{
    // The marks check runs before the flag test, so a sign-and-encrypt button still shown as
    // enabled does nothing.
    if ((command == CMD_SIGN_ENCRYPT || command == CMD_QUALIFIED_SIGN_ENCRYPT) && roads_.marksExist && roads_.marksExist())
        ApplyFlags();
    if (!flags_.Enabled(command)) return;
    auto process = [this](int operation, int mode) {
        if (roads_.processSelected) roads_.processSelected(operation, mode);
    };
    switch (command) {
    case CMD_OPEN: OnOpen(); break;
    case CMD_VIEW_FILE: {
        const QList<int> rows = SelectedRows();
        if (!rows.isEmpty() && roads_.openDocument) roads_.openDocument(rows.first());
        break;
    }
    case CMD_SELECT_ALL: SelectAll(); break;
    case CMD_REMOVE: RemoveItems(true); break;
    case CMD_SIGN_MENU:
    case CMD_QUALIFIED_SIGN_MENU:
    case CMD_ENCRYPT_MENU: {
        // The chosen pop-up is prepared from the current selection, then opened at the cursor.
        QMenu* menu = command == CMD_SIGN_MENU ? signPopup_ : command == CMD_QUALIFIED_SIGN_MENU ? qualifiedPopup_ : encryptPopup_;
        PrepareOperationMenu(menu);
        menu->exec(QCursor::pos());
        break;
    }
    case CMD_SIGN: SignCommand(command, 10); break;
    case CMD_QUALIFIED_SIGN: SignCommand(command, 40); break;
    case CMD_XML_SIGN: SignCommand(command, 110); break;
    case CMD_XML_QUALIFIED_SIGN: SignCommand(command, 120); break;
    case CMD_PDF_SIGN: SignCommand(command, 130); break;
    case CMD_PDF_QUALIFIED_SIGN: SignCommand(command, 140); break;
    case CMD_SIGN_ENCRYPT: if (roads_.signSelected) roads_.signSelected(30); break;
    case CMD_QUALIFIED_SIGN_ENCRYPT: if (roads_.signSelected) roads_.signSelected(50); break;
    case CMD_ENCRYPT:
    case CMD_PROTECT: {
        const int mode = AskWipeMode();
        // Encrypt sends operation 20 and protect 100, each with the wipe mode just chosen.
        if (mode >= 0) process(command == CMD_ENCRYPT ? 20 : 100, mode);
        break;
    }
    case CMD_TIMESTAMP: process(70, 0); break;
    case CMD_DECRYPT_VERIFY: process(60, 0); break;
    case CMD_SECURE_DELETE:
        // Secure delete always uses mode 2, after its own question (string 234).
        if (Box(CKDLApp::Text(234), platform::MB_YESNO) == platform::IDYES) process(90, 2);
        break;
    default: break;
    }
}

void CRowListView::OnOpen()
{
    const QString path = app_.GetHooks().chooseFileOrFolder(this);
    if (path.isEmpty()) return;
    // A refused path shows string 219. An accepted one is always the last row.
    if (AddFileItem(path, NO_HINT) != 0) {
        Box(CKDLApp::Text(219), platform::MB_OK);
        return;
    }
    ShowAdded(model_.rowCount() - 1);
}

void CRowListView::ShowAdded(int row)
{
    if (row < 0 || row >= model_.rowCount()) return;
    // A file is opened directly. A folder is selected alone and clicked, which closes the shown
    // documents because a folder gives no kinds.
    if (!model_.item(row, NAME)->data(FOLDER_ROLE).toBool()) {
        if (roads_.openDocument) roads_.openDocument(row);
        return;
    }
    Selection()->clearSelection();
    Selection()->select(model_.index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    OnLeftClick();
}

void CRowListView::AddAndShow(const QStringList& paths)
{
    int shown = -1;
    QStringList refused;
    for (const QString& path : paths) {
        int row = RowOf(path);
        // Paths already listed are reused. Only absolute paths are added, and the last accepted
        // path is the one shown.
        if (row < 0 && path.startsWith(u'/') && AddFileItem(path, NO_HINT) == 0) row = model_.rowCount() - 1;
        if (row < 0) refused << path;
        else shown = row;
    }
    if (!refused.isEmpty()) {
        QString names = refused.mid(0, MAX_NAMED_PATHS).join(u'\n');
        // Example: 13 refused paths list 10 names followed by "… e altri 3."
        if (refused.size() > MAX_NAMED_PATHS) names += NOT_ADDED_MORE.arg(refused.size() - MAX_NAMED_PATHS);
        Box(NOT_ADDED.arg(names), platform::MB_OK | platform::MB_ICONWARNING);
    }
    ShowAdded(shown);
}

void CRowListView::DropUrls(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        // A non-local URL gives an empty path, which has no slash and gets the same message as a
        // refused file.
        const QString path = url.isLocalFile() ? clientkit::ReachedPath(url.toLocalFile()) : QString();
        if (!path.contains(u'/') || AddFileItem(path, NO_HINT) != 0)
            Box(CKDLApp::Text(219), platform::MB_OK);
    }
    // The model's last row is shown, which is the newest addition if any drop succeeded.
    if (!urls.isEmpty()) ShowAdded(model_.rowCount() - 1);
}

bool CRowListView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Recorded for the pressed and doubleClicked handlers, which run after this filter.
        pressedButton_ = static_cast<QMouseEvent*>(event)->button();
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        if (drag->mimeData()->hasUrls()) {
            // Returning true accepts any drag carrying URLs before the view's own drop-only
            // handling.
            drag->acceptProposedAction();
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!drop->mimeData()->hasUrls()) break;
        drop->acceptProposedAction();
        DropUrls(drop->mimeData()->urls());
        return true;
    }
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete) {
            if (flags_.remove) RemoveItems(true);
            // Returning false lets the view handle the key as well.
            return false;
        }
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
            const QList<int> rows = SelectedRows();
            if (rows.isEmpty()) return false;
            // The neighbour of the first selected row is opened before the view moves the
            // selection. At either end the same row is opened again.
            int target = rows.first();
            if (key->key() == Qt::Key_Up && target > 0) target -= 1;
            else if (key->key() == Qt::Key_Down && target + 1 < model_.rowCount()) target += 1;
            if (roads_.openDocument) roads_.openDocument(target);
        }
        break;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace kdl
