/*
 * Asks whether an existing output may be replaced, offering overwrite, overwrite all, another name
 * or stop. DoModal builds the dialog from its template, shows the question row, hides the name
 * row, shrinks the dialog to what remains and wires the buttons. Browse and save as pick another
 * name, ask again when that name exists too, and end the dialog with the name kept in newPath_.
 * After DoModal, IDOK with an empty new path means write over the existing path, IDOK with a path
 * means write there, and IDCANCEL means stop.
 */
#include "clientkit/widgets/ConfermaSostituzioneFile.h"

#include <algorithm>

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#include "clientkit/core/FileNames.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/FileDialogs.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/OutsideFile.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

// Control numbers inside template 10201.
constexpr int IDC_QUESTION = 10190;
constexpr int IDC_OVERWRITE = 10195;
constexpr int IDC_OVERWRITE_ALL = 10196;
constexpr int IDC_BROWSE = 10197;
constexpr int IDC_STOP = 10200;
constexpr int IDC_NAME_LABEL = 10193;
constexpr int IDC_NAME = 10194;
constexpr int IDC_CANCEL_NAME = 10198;
constexpr int IDC_SAVE_AS = 10199;

QString Formatted(int id, const QString& argument)
{
    QString text = QString::fromStdString(platform::ResourceString(id));
    // Every occurrence of %s is replaced, not only the first.
    return text.replace(QStringLiteral("%s"), argument);
}

// The extension with its dot; empty when the file name has none.
QString DottedExtension(const QString& path)
{
    const QString extension = GetExtension(path);
    return extension.isEmpty() ? QString() : QLatin1Char('.') + extension;
}

}  // namespace

CConfermaSostituzioneFile::CConfermaSostituzioneFile(const QString& existingPath, bool overwriteAll, QWidget* parent)
    : existingPath_(existingPath), overwriteAll_(overwriteAll), parent_(parent)
{
}

CConfermaSostituzioneFile::~CConfermaSostituzioneFile()
{
    delete dialog_.data();
}

bool CConfermaSostituzioneFile::FileExists(const QString& path)
{
    return platform::CanOpenOutsideFile(path);
}

QString CConfermaSostituzioneFile::WithExtensionOf(const QString& chosen, const QString& existing)
{
    const QString wanted = DottedExtension(existing);
    const QString current = DottedExtension(chosen);
    // If DottedExtension gives ".txt" for the chosen name and ".pdf" for the existing one, "x.txt"
    // becomes "x.pdf"; a chosen name without an extension gets ".pdf" appended.
    if (current == wanted) return chosen;
    return chosen.left(chosen.size() - current.size()) + wanted;
}

int CConfermaSostituzioneFile::DoModal()
{
    dialog_ = platform::BuildDialog(10201, parent_);
    // A template that cannot be built is answered as stop.
    if (!dialog_) return platform::IDCANCEL;
    dialog_->setWindowTitle(QString::fromStdString(platform::ResourceString(311)));
    platform::SetControlText(dialog_, IDC_QUESTION, Formatted(312, existingPath_).toStdString());
    for (int id : {IDC_QUESTION, IDC_OVERWRITE, IDC_OVERWRITE_ALL, IDC_BROWSE, IDC_STOP})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->show();
    // Overwrite all is available only when the constructor asked for it.
    if (QWidget* w = platform::FindControl(dialog_, IDC_OVERWRITE_ALL)) w->setEnabled(overwriteAll_);
    for (int id : {IDC_NAME_LABEL, IDC_NAME, IDC_CANCEL_NAME, IDC_SAVE_AS, 10191, 10192})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->hide();
    FitToShownControls();

    // Enter must never mean overwrite: no button is the default.
    for (QPushButton* button : dialog_->findChildren<QPushButton*>()) {
        button->setDefault(false);
        button->setAutoDefault(false);
    }
    auto on = [this](int id, auto handler) {
        if (auto* b = qobject_cast<QPushButton*>(platform::FindControl(dialog_, id)))
            QObject::connect(b, &QPushButton::clicked, this, handler);
    };
    // The overwrite buttons clear any name chosen earlier, so the caller writes at the existing
    // path.
    on(IDC_OVERWRITE, [this] { result_ = OVERWRITE; newPath_.clear(); dialog_->done(platform::IDOK); });
    on(IDC_OVERWRITE_ALL, [this] { result_ = OVERWRITE_ALL; newPath_.clear(); dialog_->done(platform::IDOK); });
    on(IDC_STOP, [this] { result_ = STOP; newPath_.clear(); dialog_->done(platform::IDCANCEL); });
    // Cancel beside the name row stops the whole question, as the stop button does.
    on(IDC_CANCEL_NAME, [this] { result_ = STOP; newPath_.clear(); dialog_->done(platform::IDCANCEL); });
    on(IDC_BROWSE, [this] { OnBrowse(); });
    on(IDC_SAVE_AS, [this] { OnSaveAs(); });

    const int answer = dialog_->exec();
    // Escape and the close button stop, as the stop button does.
    if (answer != platform::IDOK) {
        // Overrides whatever a button set before the dialog closed another way.
        result_ = STOP;
        newPath_.clear();
        return platform::IDCANCEL;
    }
    return platform::IDOK;
}

void CConfermaSostituzioneFile::FitToShownControls()
{
    // The template's name row lies below the buttons: hidden, it would leave an empty band there.
    int top = -1, bottom = -1;
    // Only direct children count; the top margin of the highest control is reused below the lowest
    // one.
    for (QWidget* control : dialog_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!control->isVisibleTo(dialog_)) continue;
        top = top < 0 ? control->y() : std::min(top, control->y());
        bottom = std::max(bottom, control->geometry().bottom());
    }
    // Controls at top 10 and bottom 120 give a height of 131 plus 10, that is 141; with nothing
    // visible the height is left untouched.
    if (bottom > 0) dialog_->setFixedHeight(bottom + 1 + std::max(top, 0));
}

void CConfermaSostituzioneFile::OnBrowse()
{
    const QString extension = DottedExtension(existingPath_);
    // Opens in the existing file's folder, filtered by its extension; AnyFile lets a new name be
    // typed, and in open mode the chooser asks nothing about existing files, which OnSaveAs does.
    QFileDialog chooser(nullptr, QString(), QFileInfo(existingPath_).absolutePath(), platform::TypeFilter(extension));
    chooser.setObjectName(QStringLiteral("ReplaceFileChooser"));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::AnyFile);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
    // The chosen file goes through the name field and OnSaveAs, the same path as a typed name.
    platform::SetControlText(dialog_, IDC_NAME, chooser.selectedFiles().first().toStdString());
    OnSaveAs();
}

void CConfermaSostituzioneFile::OnSaveAs()
{
    const QString chosen = QString::fromStdString(platform::GetControlText(dialog_, IDC_NAME));
    // An empty name does nothing and the dialog stays open.
    if (chosen.isEmpty()) return;
    // The candidate, not the typed text, is checked for existence and kept.
    const QString name = CandidateFor(chosen);
    if (FileExists(name)) {
        const int answer = platform::ShowMessageBox(platform::HwndFromWidget(dialog_), Formatted(206, name).toStdString(),
                                                    QuestionCaption().toStdString(),
                                                    platform::MB_YESNO | platform::MB_ICONQUESTION);
        // Declining leaves the dialog open for another choice.
        if (answer != platform::IDYES) {
            newPath_.clear();
            return;
        }
    }
    // The existing output itself, confirmed: it is overwritten as by the overwrite button.
    newPath_ = name == existingPath_ ? QString() : name;
    dialog_->done(platform::IDOK);
}

}  // namespace clientkit
