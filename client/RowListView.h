// The file list: the files and folders the user gathered, one row each, shown by one model in a
// details view and an icon/list view that share the selection. It keeps the operation commands'
// enabling and labels in step with the selection and hands each command to the roads that carry
// it out.
#pragma once

#include <QList>
#include <QPointer>
#include <QStandardItemModel>
#include <QWidget>

#include <functional>

#include "client/OperationStates.h"

class QAbstractItemView;
class QItemSelectionModel;
class QListView;
class QMenu;
class QStackedWidget;
class QTreeView;

namespace kdl {

class CKDLApp;

// What the list asks of the rest of the program: the document views and the operations. Every
// member may be left empty.
struct ListRoads {
    std::function<void(int row)> openDocument;
    std::function<QString()> treePath;   // the document the tree shows
    std::function<QString()> panePath;   // the document the pane shows
    std::function<void()> closeDocuments;
    std::function<SignFamily()> signFamily;  // of the record the tree shows
    std::function<void(int operation)> signSelected;
    std::function<void(int operation)> sendToBasket;
    std::function<void(int operation, int wipeMode)> processSelected;
    // The tree holds marks for the next signature: sign-and-encrypt, which never uses them, waits.
    std::function<bool()> marksExist;
};

// View types as the list's style bits: icons, details, small icons, list.
enum ViewType : int { VIEW_ICON = 0, VIEW_REPORT = 1, VIEW_SMALL_ICON = 2, VIEW_LIST = 3 };

// Operation codes that choose a row's icon.
inline constexpr int NO_HINT = -1;

class CRowListView : public QWidget {
    Q_OBJECT
public:
    enum Column { NAME = 0, SIZE = 1, FOLDER = 2 };

    CRowListView(CKDLApp& app, QWidget* parent = nullptr);
    ~CRowListView() override;

    // Builds the menus and columns; false when a menu is missing from the resources.
    bool Initialise();
    ListRoads& Roads() { return roads_; }

    // 0 added, 1 not (an empty part, already listed, or a path that is neither a folder nor a
    // regular file).
    int AddFileItem(const QString& folder, const QString& name, int hint);
    // The same for a whole path, split at its last '/'.
    int AddFileItem(const QString& path, int hint);
    void RemoveItems(bool ask, int index = -1);
    bool FindItem(const QString& path) const;
    // The row that stands for path, -1 when none.
    int RowOf(const QString& path) const;
    QString PathOf(int row) const;
    // folder + "/" + name, with one "/" for a file directly in "/".
    static QString JoinPath(const QString& folder, const QString& name);
    void SelectAll();
    int ReleaseAll() { return 0; }
    void SetViewType(int type);
    int GetViewType() const { return viewType_; }

    // A command of the list (menus, toolbar, context menu).
    void Execute(int command);
    bool Handles(int command) const;
    const OperationFlags& Flags() const { return flags_; }
    // Kinds of the multiple selection last prepared.
    const KindSummary& Summary() const { return summary_; }
    // The list's context menu (first pop-up of the operation menu) and the toolbar's pop-ups.
    QMenu* OperationMenu() const { return operationPopup_; }
    QMenu* SignMenu() const { return signPopup_; }
    QMenu* QualifiedSignMenu() const { return qualifiedPopup_; }
    QMenu* EncryptMenu() const { return encryptPopup_; }
    void PrepareOperationMenu(QMenu* menu);
    // The commands' enabling again, after a document was opened or closed.
    void RefreshStates();
    // What a left click on a row does after it moved the selection: the enabling, then the row
    // opened (or the documents closed for several rows).
    void OnLeftClick();
    // Adds dropped items (local file URLs); others are refused with a message.
    void DropUrls(const QList<QUrl>& urls);
    // The command "Apri": a chosen file or folder added and shown.
    void OnOpen();
    // A row just added, or come to again: a file is opened; a folder, which only the operations
    // that pack it take, is selected alone as a click selects it.
    void ShowAdded(int row);
    // Paths given to the program (absolute): each added unless listed already, the last one
    // shown; those that cannot be added are named in one message.
    void AddAndShow(const QStringList& paths);

    QStandardItemModel& Model() { return model_; }
    QItemSelectionModel* Selection() const;
    QAbstractItemView* CurrentView() const;
    // Menus and toolbars whose command actions follow the flags.
    void FollowFlags(QWidget* menuOrToolBar);

signals:
    void FlagsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Gathered {
        int state = LIST_EMPTY;
        bool folder = false;
        bool shown = false;
        int lastKind = 0;
        QList<int> kinds;
        int selectedCount = 0;
    };
    // Steps 1 to 4 of a click: the state, gone files removed, kinds gathered, the shown test.
    // dropGone: the check pass runs (rows of files gone are removed, with a message); only for
    // the user's own clicks, never inside a change of the model or the selection.
    Gathered Gather(bool dropGone = true);
    // The commands' enabling and labels for the selection as it is now.
    Gathered FollowSelection(bool dropGone);
    QList<int> SelectedRows() const;
    void UpdateOperationMenus(QMenu* menu, bool multiple, const QList<int>& kinds);
    void ApplyFlags();
    void Relabel(QMenu* menu, int menuId, bool multiple);
    int FileKind(const QString& path);
    void SignCommand(int command, int operation);
    int AskWipeMode();
    int Box(const QString& text, unsigned flags);

    CKDLApp& app_;
    ListRoads roads_;
    QStandardItemModel model_;
    QStackedWidget* stack_ = nullptr;
    QTreeView* details_ = nullptr;
    QListView* icons_ = nullptr;
    int viewType_ = VIEW_REPORT;
    OperationFlags flags_;
    KindSummary summary_;
    QMenu* operationMenu_ = nullptr;
    QMenu* operationPopup_ = nullptr;
    QMenu* signMenu_ = nullptr;
    QMenu* signPopup_ = nullptr;
    QMenu* qualifiedMenu_ = nullptr;
    QMenu* qualifiedPopup_ = nullptr;
    QMenu* encryptMenu_ = nullptr;
    QMenu* encryptPopup_ = nullptr;
    QList<QPointer<QWidget>> followers_;
    Qt::MouseButton pressedButton_ = Qt::NoButton;
    bool following_ = false;
    int removingRows_ = 0;
    bool followAgain_ = false;
};

}  // namespace kdl
