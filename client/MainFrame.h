// The main window "KDL": menus and toolbar from the resources (every action carries its command
// number), a status bar, the file list and the document pane side by side above the signature
// tree. It handles the program-wide commands; the file commands go to the list.
#pragma once

#include <QBrush>
#include <QMainWindow>

#include <string>

class QMenu;
class QSplitter;
class QToolBar;

namespace kdl {

class CKDLApp;
class CRowListView;

enum FrameCommand : int {
    CMD_CLOSE = 10081,
    CMD_USER_KEYS = 10078,
    CMD_ADDRESS_BOOK = 10079,
    CMD_HELP = 10080,
    CMD_REQUEST_CERTS = 10104,
    CMD_INSTALL_CERTS = 10105,
    CMD_CONFIGURATION = 10237,
    CMD_LOGIN_LOGOUT = 10238,
    CMD_STYLE_ICONS = 10224,
    CMD_STYLE_SMALL_ICONS = 10225,
    CMD_STYLE_DETAILS = 10226,
    CMD_ABOUT = 57664,
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CKDLApp& app);
    ~CMainFrame() override;

    // Menus, toolbar, status bar and panes; false with the reason when a resource is missing.
    bool Build(std::string* error);
    CRowListView* List() const { return list_; }
    QToolBar* ToolBar() const { return toolBar_; }
    QMenu* MainMenu() const { return mainMenu_; }
    // The pane places that the document pane and the signature tree take.
    QWidget* DocumentPanePlace() const { return panePlace_; }
    QWidget* TreePlace() const { return treePlace_; }

    // A command of any menu or button.
    void Execute(int command);
    // The manual beside the installation: <root>/Manuale/index.htm, root being the folder above
    // plugins/other of the program.
    static QString ManualPath(const QString& programPath);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildToolBarImages();
    void ConnectActions(QWidget* menuOrToolBar);
    void SetStyle(int command);
    void UpdateLoginLabel();
    void ShowResult(int result, const QString& text, const QString& fallback);

    CKDLApp& app_;
    QMenu* mainMenu_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    CRowListView* list_ = nullptr;
    QWidget* panePlace_ = nullptr;
    QWidget* treePlace_ = nullptr;
    QSplitter* outer_ = nullptr;
    QSplitter* nested_ = nullptr;
    QBrush toolBarBackground_;
};

}  // namespace kdl
