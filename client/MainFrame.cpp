/*
 * Builds and drives the main window. Build assembles the menu, toolbar, status bar and splitters
 * from resources, and the other methods use the widgets it creates. Every menu and toolbar command
 * reaches Execute, which lets the row list claim it first and otherwise mostly calls the app's
 * service client and shows its text. Toolbar icons are cut from a bitmap strip, and the background
 * brush is painted through an event filter. Closing the window asks the app to shut down, and the
 * close is accepted only once it is shutting down.
 */
#include "client/MainFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <memory>

#include "client/BasketHandOff.h"
#include "client/KdlApp.h"
#include "client/RowListView.h"
#include "client/ToolbarImages.h"
#include "platform/DialogBuilder.h"
#include "platform/MenuBuilder.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace kdl {

namespace {

constexpr int STYLES_POPUP = 1;
constexpr int LOGIN_POPUP = 2;
constexpr int TOOLBAR_BACKGROUND = 10227;
constexpr int TOOLBAR_STRIP = 10113;

// Details and any other command map to VIEW_REPORT.
int StyleOf(int command)
{
    return command == CMD_STYLE_ICONS ? VIEW_ICON : command == CMD_STYLE_SMALL_ICONS ? VIEW_SMALL_ICON : VIEW_REPORT;
}

}  // namespace

CMainFrame::CMainFrame(CKDLApp& app) : app_(app)
{
    setWindowTitle(app.Title());
    setObjectName(QStringLiteral("KDL"));
}

CMainFrame::~CMainFrame() = default;

bool CMainFrame::Build(std::string* error)
{
    setWindowIcon(platform::ResourceIcon(10006));
    // The resource menu's top-level popups are moved onto the window's menu bar. A missing menu
    // fails Build, with error passed on.
    mainMenu_ = platform::BuildMenu(10006, this, error);
    if (!mainMenu_) return false;
    for (QAction* popup : mainMenu_->actions()) menuBar()->addAction(popup);

    toolBar_ = platform::BuildToolBar(10006, this, error);
    if (!toolBar_) return false;
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    addToolBar(Qt::TopToolBarArea, toolBar_);

    statusBar()->showMessage(QStringLiteral("Pronto"));
    auto* wide = new QLabel(CKDLApp::Text(10008), this);
    statusBar()->addPermanentWidget(wide);

    outer_ = new QSplitter(Qt::Vertical, this);
    nested_ = new QSplitter(Qt::Horizontal, outer_);
    list_ = new CRowListView(app_, nested_);
    // The row list's basket requests go to SendToBasket with the operation number the list passes.
    list_->Roads().sendToBasket = [this](int operation) { SendToBasket(app_, *list_, operation); };
    // Places of the document pane and the signature tree, which take them over.
    auto place = [](QWidget* parent) {
        auto* frame = new QFrame(parent);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Sunken);
        return frame;
    };
    panePlace_ = place(nested_);
    panePlace_->setObjectName(QStringLiteral("documentPane"));
    treePlace_ = place(outer_);
    treePlace_->setObjectName(QStringLiteral("treeView"));
    list_->setMinimumSize(125, 10);
    panePlace_->setMinimumSize(125, 10);
    treePlace_->setMinimumHeight(75);
    nested_->addWidget(list_);
    nested_->addWidget(panePlace_);
    outer_->addWidget(nested_);
    outer_->addWidget(treePlace_);
    // Starting sizes: the list 400 wide beside a 250-wide pane, and the upper half and the tree
    // 250 high each.
    nested_->setSizes({400, 250});
    outer_->setSizes({250, 250});
    setCentralWidget(outer_);
    if (!list_->Initialise()) {
        // A failed Initialise is reported as a missing operations menu.
        if (error) *error = "menu delle operazioni mancante";
        return false;
    }

    BuildToolBarImages();
    ConnectActions(mainMenu_);
    ConnectActions(toolBar_);
    list_->FollowFlags(mainMenu_);
    list_->FollowFlags(toolBar_);

    // Nothing handles these: they show disabled.
    for (int command : {10108, 10072, 10073, 59410}) {
        if (QAction* action = platform::FindCommand(mainMenu_, command)) action->setEnabled(false);
        if (QAction* action = platform::FindCommand(toolBar_, command)) action->setEnabled(false);
    }
    // The sign, qualified-sign and encrypt buttons open their variants from an arrow.
    const std::pair<int, QMenu*> dropDowns[] = {
        {CMD_SIGN, list_->SignMenu()}, {CMD_QUALIFIED_SIGN, list_->QualifiedSignMenu()}, {CMD_ENCRYPT, list_->EncryptMenu()}};
    for (const auto& [command, menu] : dropDowns) {
        QAction* action = platform::FindCommand(toolBar_, command);
        auto* button = action ? qobject_cast<QToolButton*>(toolBar_->widgetForAction(action)) : nullptr;
        if (!button) continue;
        button->setMenu(menu);
        button->setPopupMode(QToolButton::MenuButtonPopup);
        // The list refreshes each arrow menu just before it opens.
        QMenu* target = menu;
        connect(menu, &QMenu::aboutToShow, this, [this, target] { list_->PrepareOperationMenu(target); });
    }
    if (QMenu* styles = platform::SubMenu(mainMenu_, STYLES_POPUP)) {
        for (int command : {CMD_STYLE_ICONS, CMD_STYLE_SMALL_ICONS, CMD_STYLE_DETAILS}) {
            if (QAction* action = platform::FindCommand(styles, command)) action->setCheckable(true);
        }
        // Details is the starting style, which also checks its menu item.
        SetStyle(CMD_STYLE_DETAILS);
    }
    // The Login/Logout caption is refreshed each time its popup opens.
    if (QMenu* login = platform::SubMenu(mainMenu_, LOGIN_POPUP))
        connect(login, &QMenu::aboutToShow, this, &CMainFrame::UpdateLoginLabel);

    resize(900, 650);
    // Centred on the primary screen's available area; with no screen the window stays where Qt
    // puts it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
    return true;
}

void CMainFrame::BuildToolBarImages()
{
    const QImage strip = platform::ResourceBitmap(TOOLBAR_STRIP).toImage();
    const QPixmap background = platform::ResourceBitmap(TOOLBAR_BACKGROUND);
    // Only when the background bitmap exists is the toolbar made transparent and watched for
    // painting.
    if (!background.isNull()) {
        // The style draws no toolbar background of its own; the pattern is painted under the buttons.
        toolBarBackground_ = QBrush(background);
        toolBar_->setStyleSheet(QStringLiteral("QToolBar { background: transparent; border: none; }"));
        toolBar_->installEventFilter(this);
    }
    if (strip.isNull()) return;
    // Mask pixels become transparent: the toolbar's pattern shows through whatever the layout.
    const QImage normal = ProcessStrip(strip, ImageKind::Normal);
    const QImage disabled = ProcessStrip(strip, ImageKind::Disabled);
    // The hover images are the strip itself, not the lightened ones of the toolbar's processors.
    const QImage hot = HoverStrip(strip);
    int image = 0;
    for (QAction* action : toolBar_->actions()) {
        if (action->isSeparator()) continue;
        // Tiles are cut left to right, one per non-separator action, each BUTTON_IMAGE_WIDTH wide
        // and as tall as the strip.
        const QRect tile(image * BUTTON_IMAGE_WIDTH, 0, BUTTON_IMAGE_WIDTH, strip.height());
        ++image;
        // The loop stops at the first tile that would run past the strip's right edge, and later
        // actions keep their icons.
        if (tile.right() >= strip.width()) break;
        QIcon icon;
        icon.addPixmap(QPixmap::fromImage(normal.copy(tile)), QIcon::Normal);
        icon.addPixmap(QPixmap::fromImage(disabled.copy(tile)), QIcon::Disabled);
        // Active is the state Qt uses while the user hovers over or presses a button.
        icon.addPixmap(QPixmap::fromImage(hot.copy(tile)), QIcon::Active);
        action->setIcon(icon);
    }
}

void CMainFrame::ConnectActions(QWidget* menuOrToolBar)
{
    platform::ForEachCommand(menuOrToolBar, [this](QAction* action, int command) {
        // The command is captured by value, so each action calls Execute with its own number.
        connect(action, &QAction::triggered, this, [this, command] { Execute(command); });
    });
}

void CMainFrame::Execute(int command)
{
    // The row list gets the first chance; commands it handles never reach the switch.
    if (list_->Handles(command)) {
        list_->Execute(command);
        return;
    }
    QString text;
    switch (command) {
    case CMD_CLOSE: app_.Shutdown(ASK_FIRST); break;
    // Toggles by the state IsLogged reports at the click: logged in logs out, otherwise logs on.
    case CMD_LOGIN_LOGOUT: {
        bool logged = false;
        app_.Client().IsLogged(logged, text);
        if (logged) app_.Client().Logout();
        else app_.Client().Logon(text);
        break;
    }
    case CMD_CONFIGURATION: app_.Client().ShowConfig(); break;
    case CMD_USER_KEYS: {
        const int result = app_.Client().ShowUserCertsList(text);
        // The fallback is the resource text with %d replaced by the numeric result.
        ShowResult(result, text, CKDLApp::Text(215).replace(QLatin1String("%d"), QString::number(result)));
        break;
    }
    case CMD_ADDRESS_BOOK: {
        const int result = app_.Client().ShowAddressBook(text);
        ShowResult(result, text, QStringLiteral("Errore non definito (%1)").arg(result));
        break;
    }
    case CMD_HELP: {
        // The manual is opened only to prove it can be read before it goes to the system opener.
        const QString manual = ManualPath(QCoreApplication::applicationFilePath());
        QFile file(manual);
        if (file.open(QIODevice::ReadOnly)) {
            file.close();
            app_.GetHooks().openWithSystem(manual);
        } else {
            app_.MessageBoxHidingSplash(CKDLApp::Text(216), platform::MB_ICONWARNING);
        }
        break;
    }
    case CMD_REQUEST_CERTS:
    case CMD_INSTALL_CERTS: {
        const int result = command == CMD_REQUEST_CERTS ? app_.Client().RequestCerts(text) : app_.Client().InstallCerts(text);
        // Only a failure that comes with text is shown.
        if (result != 0 && !text.isEmpty()) app_.MessageBoxHidingSplash(text, platform::MB_OK);
        break;
    }
    case CMD_STYLE_ICONS:
    case CMD_STYLE_SMALL_ICONS:
    case CMD_STYLE_DETAILS: SetStyle(command); break;
    case CMD_ABOUT: {
        // Owned here and deleted when the case ends; a missing dialog resource shows nothing.
        std::unique_ptr<QDialog> about(platform::BuildDialog(10110, this));
        if (about) about->exec();
        break;
    }
    default: break;
    }
}

void CMainFrame::ShowResult(int result, const QString& text, const QString& fallback)
{
    // A failure always shows a message, the fallback when the service gave no text; a success
    // shows only text that exists.
    if (result != 0) app_.MessageBoxHidingSplash(text.isEmpty() ? fallback : text, platform::MB_OK);
    else if (!text.isEmpty()) app_.MessageBoxHidingSplash(text, platform::MB_OK);
}

void CMainFrame::SetStyle(int command)
{
    const int type = StyleOf(command);
    // The list is reset only when the style changes, but the checks are always updated, so the
    // three items behave as one choice.
    if (list_->GetViewType() != type) list_->SetViewType(type);
    QMenu* styles = platform::SubMenu(mainMenu_, STYLES_POPUP);
    if (!styles) return;
    for (int each : {CMD_STYLE_ICONS, CMD_STYLE_SMALL_ICONS, CMD_STYLE_DETAILS}) {
        if (QAction* action = platform::FindCommand(styles, each)) action->setChecked(each == command);
    }
}

void CMainFrame::UpdateLoginLabel()
{
    bool logged = false;
    QString err;
    app_.Client().IsLogged(logged, err);
    QMenu* popup = platform::SubMenu(mainMenu_, LOGIN_POPUP);
    if (QAction* action = popup ? platform::FindCommand(popup, CMD_LOGIN_LOGOUT) : nullptr)
        action->setText(logged ? QStringLiteral("&Logout") : QStringLiteral("&Login"));
}

QString CMainFrame::ManualPath(const QString& programPath)
{
    // The manual sits beside the program, or two folders up when the program runs from
    // plugins/other: /a/plugins/other/prog gives /a/Manuale/index.htm.
    QString folder = programPath.left(programPath.lastIndexOf(u'/'));
    const QString plugins = QStringLiteral("/plugins/other");
    if (folder.endsWith(plugins)) folder.chop(plugins.size());
    return folder + QStringLiteral("/Manuale/index.htm");
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // The background is painted before the toolbar handles its own paint event, so the buttons are
    // drawn over it.
    if (watched == toolBar_ && event->type() == QEvent::Paint) {
        QPainter painter(toolBar_);
        painter.fillRect(toolBar_->rect(), toolBarBackground_);
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // The close is accepted only if the app is shutting down after this call; otherwise the window
    // stays open.
    if (!app_.ShuttingDown()) app_.Shutdown(ASK_FIRST);
    if (app_.ShuttingDown()) event->accept();
    else event->ignore();
}

}  // namespace kdl
