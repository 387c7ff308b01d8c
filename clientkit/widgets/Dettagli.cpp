/*
 * Builds the details dialog for one node from template 10017 and fills it with a two-column
 * name/value list. It wires the close button to reject and takes the title from the policy's
 * format. Create builds the dialog only once and returns the cached one afterwards. DoModal runs
 * it modally. OpenDetailsDialog instead shows it modeless and ties the CDettagli object's lifetime
 * to the dialog's destruction. The owned_ flag decides whether the destructor deletes the dialog.
 */
#include "clientkit/widgets/Dettagli.h"

#include <QDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

constexpr int IDC_LIST = 10062;
constexpr int IDC_CLOSE = 10063;

QString Text(int id)
{
    return QString::fromStdString(platform::ResourceString(id));
}

}  // namespace

CDettagli::CDettagli(const QString& title, const StrutturaDati& rows, QWidget* parent, const DetailsPolicy& policy)
    : title_(title), rows_(rows), policy_(policy), parent_(parent)
{
}

CDettagli::~CDettagli()
{
    // dialog_ is a QPointer, so data() is null once the dialog is gone and the delete then does
    // nothing.
    if (owned_) delete dialog_.data();
}

QDialog* CDettagli::Create()
{
    // Repeated calls return the same dialog without adding the rows again.
    if (dialog_) return dialog_;
    dialog_ = platform::BuildDialog(10017, parent_);
    if (!dialog_) return nullptr;
    auto* list = qobject_cast<QTreeWidget*>(platform::FindControl(dialog_, IDC_LIST));
    if (list) {
        list->setColumnCount(2);
        list->setHeaderLabels({Text(309), Text(310)});
        list->header()->resizeSection(0, 100);
        list->header()->resizeSection(1, 200);
        // Certificates are shown by the certificate view, not as base64 text.
        for (int i = 0; i < rows_.count; ++i) {
            const QString& name = rows_.names[size_t(i)];
            // With skippedNames empty, the rows IsCertificateRow accepts are left out; otherwise
            // only the names listed are left out.
            if (policy_.skippedNames.isEmpty() ? IsCertificateRow(name) : policy_.skippedNames.contains(name)) continue;
            auto* row = new QTreeWidgetItem({rows_.names[size_t(i)], rows_.values[size_t(i)]});
            // Inserting each row at index 0 reverses the order: rows A, B, C are listed as C, B,
            // A.
            if (policy_.lastRowFirst) list->insertTopLevelItem(0, row);
            else list->addTopLevelItem(row);
        }
    }
    if (auto* close = qobject_cast<QPushButton*>(platform::FindControl(dialog_, IDC_CLOSE)))
        QObject::connect(close, &QPushButton::clicked, dialog_.data(), &QDialog::reject);
    // With the default format "%1's detail" and title X, the caption becomes "X's detail".
    dialog_->setWindowTitle(policy_.titleFormat.arg(title_));
    return dialog_;
}

int CDettagli::DoModal()
{
    QDialog* dialog = Create();
    // -1 when the template cannot be built.
    return dialog ? dialog->exec() : -1;
}

QDialog* OpenDetailsDialog(const QString& title, const StrutturaDati& rows, QWidget* parent,
                           const DetailsPolicy& policy)
{
    auto* details = new CDettagli(title, rows, parent, policy);
    QDialog* dialog = details->Create();
    if (!dialog) {
        // Nothing else would delete the object when no dialog was built.
        delete details;
        return nullptr;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // owned_ is cleared before the dialog can close, so the destructor called from the destroyed
    // handler does not delete the dialog a second time.
    details->ReleaseWindow();
    // The dialog owns its rows from here on.
    QObject::connect(dialog, &QObject::destroyed, [details] { delete details; });
    dialog->show();
    return dialog;
}

}  // namespace clientkit
