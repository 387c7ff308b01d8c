/*
 * Lists the basket's documents, one row per element, with an image per row for pending, accepted
 * or skipped. Selecting a row writes a working copy of its document and shows it in the frame's
 * document pane and signature tree. Signed containers are first opened through the signing
 * service, which extracts their content and returns a report. Accept and Skip record the decision
 * on the row the panes show, then move to the next pending row, or to the summary when none is
 * left. generation_ lets a preview that is waiting on the service notice that the list was emptied
 * in the meantime.
 */
#include "clientkit/widgets/RowListView.h"

#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

#include "clientkit/core/BasketStruct.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/PrivateCopies.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/widgets/DocumentPane.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/MyTreeView.h"
#include "clientkit/widgets/PreviewDescription.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

// Roles on column 0: the row's position in the basket's elements, and its current Image, which
// FindNextPending reads.
constexpr int POSITION_ROLE = Qt::UserRole + 1;
constexpr int IMAGE_ROLE = Qt::UserRole + 2;

void Message(QWidget* owner, int id)
{
    platform::ShowMessageBox(platform::HwndFromWidget(owner), platform::ResourceString(id), "", platform::MB_OK);
}

// The caller's type for the working copy's name: plain extensions joined by dots ("pdf",
// "txt.p7m", ".p7m"); anything else (a separator, "..") would change where the name points.
QString NameType(const QString& extension)
{
    // Example: ".p7m" keeps its dot and is returned as given. "../x" splits into "" and "/x",
    // neither of which is plain, so the type is dropped.
    const QString bare = extension.startsWith(QLatin1Char('.')) ? extension.mid(1) : extension;
    for (const QString& part : bare.split(QLatin1Char('.')))
        if (!IsPlainExtension(part)) return {};
    return extension;
}

// The working copy's name with the document's type: "kdltmpA1.tmp" becomes "kdltmpA1.tmp.pdf".
// dotted: the type already carries its dot when it contains one (else only when it starts with one).
QString WithType(const QString& name, const QString& extension, bool anyDot)
{
    if (extension.isEmpty()) return name;
    const bool hasDot = anyDot ? extension.contains(QLatin1Char('.')) : extension.startsWith(QLatin1Char('.'));
    return hasDot ? name + extension : name + QLatin1Char('.') + extension;
}

}  // namespace

CRowListView::CRowListView(CMultipleSignFrame* frame, QWidget* parent) : QTreeWidget(parent), frame_(frame)
{
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    setSortingEnabled(false);
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Stato"), QStringLiteral("Nome File")});
    header()->resizeSection(0, 50);
    header()->resizeSection(1, 330);
    setIconSize(QSize(16, 16));
    const int icons[3] = {10165, 10163, 10164};
    for (size_t i = 0; i < 3; ++i) images_[i] = platform::ResourceIcon(icons[i]);
}

void CRowListView::Empty()
{
    // Incrementing generation_ tells a Preview that is still running that its rows are gone.
    // failedRow_ is dropped together with those rows.
    ++generation_;
    failedRow_ = -1;
    clear();
}

void CRowListView::FillList()
{
    Empty();
    const auto& elements = frame_->Basket().elements;
    for (size_t i = 0; i < elements.size(); ++i) {
        auto* row = new QTreeWidgetItem(this, {elements[i]->index, elements[i]->label});
        row->setData(0, POSITION_ROLE, int(i));
        SetRowImage(int(i), PENDING);
    }
}

ElementStruct* CRowListView::ElementOfRow(int row) const
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item) return nullptr;
    const int position = item->data(0, POSITION_ROLE).toInt();
    const auto& elements = frame_->Basket().elements;
    return position >= 0 && size_t(position) < elements.size() ? elements[size_t(position)].get() : nullptr;
}

int CRowListView::RowImage(int row) const
{
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, IMAGE_ROLE).toInt() : -1;
}

void CRowListView::SetRowImage(int row, Image image)
{
    if (QTreeWidgetItem* item = topLevelItem(row)) {
        item->setData(0, IMAGE_ROLE, int(image));
        item->setIcon(0, images_[size_t(image)]);
    }
}

void CRowListView::SelectRow(int row)
{
    if (QTreeWidgetItem* item = topLevelItem(row)) setCurrentItem(item);
    ShowPreview(currentItem() ? indexOfTopLevelItem(currentItem()) : -1);
}

void CRowListView::ShowPreview(int row)
{
    if (row < 0) row = currentItem() ? indexOfTopLevelItem(currentItem()) : -1;
    if (!ElementOfRow(row)) return;
    const unsigned generation = generation_;
    const bool shown = Preview(row, generation);
    // If the list was emptied during Preview, nothing here touches it. Otherwise failedRow_
    // directs later decisions to the row that failed to show.
    if (generation != generation_) return;
    failedRow_ = shown ? -1 : row;
    if (shown) return;
    // What the panes still show is another document: a decision now would go to its row.
    if (SimpleBrowser_Dialog* pane = frame_->DocumentPane()) pane->CloseDocument();
    if (CMyTreeView* tree = frame_->TreeView()) tree->CloseDocument();
}

bool CRowListView::Preview(int row, unsigned generation)
{
    ElementStruct* element = ElementOfRow(row);
    const BasketStruct& basket = frame_->Basket();
    SimpleBrowser_Dialog* pane = frame_->DocumentPane();
    CMyTreeView* tree = frame_->TreeView();
    // Read before the service is asked: the basket may be emptied meanwhile.
    const qint64 contentLength = element->ContentLength();

    QString working;
    if (!MakeClientTempName(QString(), working)) return false;
    const QString extension = NameType(element->extension);
    if (basket.docType == 2) {
        // What the person sees is what gets signed: a private copy taken now, which nobody else
        // can change before the signature.
        const QString suffix = QFileInfo(element->inputPath).suffix();
        QString reviewed;
        QByteArray digest;
        if (!CopyToPrivateFile(element->inputPath, suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix,
                               MAX_REVIEWED_FILE_BYTES, reviewed, &digest)) {
            Message(this, 269);
            return false;
        }
        element->reviewedCopy = OwnedPrivateFile(reviewed);
        element->reviewedDigest = digest;
        // QFile::copy does not overwrite an existing file, so the working name made above is
        // removed first.
        QFile::remove(working);
        if (!QFile::copy(reviewed, working)) {
            Message(this, 269);
            return false;
        }
    } else {
        QFile file(working);
        // A short write counts as a failure and leaves no partial working copy behind.
        if (!file.open(QIODevice::WriteOnly) || file.write(element->content) != element->content.size()) {
            file.remove();
            Message(this, 269);
            return false;
        }
    }

    DocumentStruct record;
    record.encoding = element->encoding;
    record.kind = element->type;
    record.detached = element->detached;
    // listIndex is how ShownRow later finds which row the panes are showing.
    record.operation = 10;
    record.listIndex = row;
    CQVWrapperClient& client = frame_->Client();

    switch (element->type) {
        case 0:
        case 4:
        case 6: {
            const QString shown = WithType(working, extension, true);
            if (shown != working && !QFile::rename(working, shown)) {
                QFile::remove(working);
                return false;
            }
            record.path = shown;
            record.tempFiles << shown;
            if (pane) {
                pane->CloseDocument();
                pane->SetDocument(record);
                pane->LockDocument(true);
                pane->ShowDocument();
            }
            if (!tree) return true;
            tree->CloseDocument();
            QString report;
            int code = 0;
            // For kind 4 the service is asked (mode 2) for a signature report on the shown file.
            // The tree is looked up again after the call.
            if (element->type == 4) {
                QStringList files;
                QString err;
                client.OpenSignedFile(shown, QString(), 2, files, report, err, &code);
                // Emptied meanwhile: the pane's document went with the basket.
                if (generation != generation_) return false;
                tree = frame_->TreeView();
            }
            // The tree's copy leaves the files to the pane, which deletes them when it closes.
            DocumentStruct view = record;
            view.tempFiles.clear();
            // When there is no report, or the code is NOT_PKCS7, the tree shows the one-node
            // description under mode 150 instead of the report under mode 80.
            if (!report.isEmpty() && code != NOT_PKCS7) {
                tree->SetDocument(view, 80);
                tree->LoadXml(report);
            } else {
                // A private copy's size is read from disk, while the in-memory content's length
                // was saved before the service call.
                const qint64 size = basket.docType == 2 ? QFileInfo(shown).size() : contentLength;
                tree->SetDocument(view, 150);
                tree->LoadXml(PreviewDescription(shown, size));
            }
            tree->expandAll();
            return true;
        }
        case 1:
        case 2:
        case 3:
        case 5:
        case 7: {
            QString stem = working;
            // Other kinds are containers. ".tmp" is dropped and the type appended with a dot
            // unless it starts with one, so "kdltmpA1" and "p7m" give "kdltmpA1.p7m"; kind 5
            // always gets ".xml".
            if (stem.endsWith(QLatin1String(".tmp"))) stem.chop(4);
            const QString named = element->type == 5 ? stem + QStringLiteral(".xml") : WithType(stem, extension, false);
            if (!QFile::rename(working, named)) {
                QFile::remove(working);
                return false;
            }
            QStringList files;
            QString report, err;
            int code = 0;
            client.OpenSignedFile(named, QString(), 3, files, report, err, &code);
            const bool emptied = generation != generation_;
            // On failure, or when the basket was emptied, the container and every extracted file
            // are removed. The message is shown only while the list still exists.
            if (emptied || files.isEmpty() || report.isEmpty()) {
                QFile::remove(named);
                for (const QString& f : files) RemoveOwnedPath(f);
                if (!emptied) Message(this, 269);
                return false;
            }
            pane = frame_->DocumentPane();
            tree = frame_->TreeView();
            record.path = named;
            record.deleteOnClear = true;  // the working copy goes with the extracted files
            record.AppendTempFiles(files);
            if (pane) {
                pane->CloseDocument();
                pane->SetDocument(record);
                pane->LockDocument(true);
                pane->ShowDocument();
            }
            if (tree) {
                tree->CloseDocument();
                // The tree's copy gives up both the files and deleteOnClear, so only the pane
                // deletes them.
                DocumentStruct view = record;
                view.tempFiles.clear();
                view.deleteOnClear = false;
                tree->SetDocument(view, 80);
                tree->LoadXml(report);
                tree->expandAll();
            }
            // A non-empty err is shown after the document is displayed, and the preview still
            // counts as shown.
            if (!err.isEmpty()) platform::ShowMessageBox(platform::HwndFromWidget(this), err.toStdString(), "", platform::MB_OK);
            return true;
        }
        default:
            QFile::remove(working);
            Message(this, 270);
            return false;
    }
}

int CRowListView::ShownRow() const
{
    // A failed preview wins. Otherwise the row is the pane's record's listIndex, then the tree's,
    // and 0 when neither holds a document.
    if (failedRow_ >= 0) return failedRow_;
    const DocumentStruct* shown = frame_->DocumentPane() ? frame_->DocumentPane()->GetDocumentRecord() : nullptr;
    if (!shown && frame_->TreeView()) shown = frame_->TreeView()->GetDocument();
    return shown ? shown->listIndex : 0;
}

void CRowListView::Decide(int status, Image image)
{
    const int row = ShownRow();
    if (ElementStruct* element = ElementOfRow(row)) {
        element->status = status;
        SetRowImage(row, image);
    }
    // The search is circular. With 4 rows, starting from row 2 it checks 3, 0, 1 and then 2; an
    // empty list gives -1.
    const int next = FindNextPending(row);
    if (next >= 0) {
        SelectRow(next);
        return;
    }
    int accepted = 0, skipped = 0, other = 0;
    frame_->Basket().CountByStatus(accepted, skipped, other);
    // With no row left pending, the summary opens only if something was accepted; otherwise
    // message 271 shows and the list stays open.
    if (accepted > 0) frame_->ShowSummaryPane();
    else Message(this, 271);
}

void CRowListView::AcceptDocument(bool all)
{
    if (!all) {
        Decide(1, ACCEPTED);
        return;
    }
    // Accepting all marks every row and the whole basket at once, then goes straight to the
    // summary without previewing the remaining documents.
    for (int row = 0; row < topLevelItemCount(); ++row) SetRowImage(row, ACCEPTED);
    frame_->Basket().SelectAll();
    frame_->ShowSummaryPane();
}

void CRowListView::SkipDocument()
{
    Decide(0, SKIPPED);
}

void CRowListView::OnCancelBasket()
{
    frame_->ChangeState(40);
}

int CRowListView::FindNextPending(int row) const
{
    const int rows = topLevelItemCount();
    for (int i = 1; i <= rows; ++i) {
        const int candidate = (row + i) % rows;
        if (RowImage(candidate) == PENDING) return candidate;
    }
    return -1;
}

void CRowListView::mousePressEvent(QMouseEvent* event)
{
    // The base handler runs first, so currentItem is already the clicked row.
    QTreeWidget::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && currentItem()) ShowPreview(indexOfTopLevelItem(currentItem()));
}

void CRowListView::keyPressEvent(QKeyEvent* event)
{
    // The row selected before the key moves the selection, as the list control notified it.
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && currentItem())
        ShowPreview(indexOfTopLevelItem(currentItem()));
    QTreeWidget::keyPressEvent(event);
}

}  // namespace clientkit
