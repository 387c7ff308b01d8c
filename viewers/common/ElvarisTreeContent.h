// Elvaris's signature tree dialog: the report of a signed document before a new signature, where
// the person marks what the signature applies to (the envelope, the signers for a parallel
// signature, or signers to countersign), or a view-only result. The choices go back in the
// document record.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/ReportLoader.h"
#include "clientkit/core/StrutturaDati.h"
#include "clientkit/widgets/SignatureTree.h"

class QDialog;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace viewers {

// What a node may be marked as, by its image: the verified and the warning images of the
// envelope, the signers group and a signer; a node drawn as failed is None.
enum class MarkClass { None, Envelope, Signers, Signer };
MarkClass MarkClassOfImage(int image);

class ElvarisTreeContent : public QObject {
public:
    explicit ElvarisTreeContent(QWidget* parent = nullptr);
    ~ElvarisTreeContent() override;

    void SetDocument(const clientkit::DocumentStruct& document);
    void GetDocument(clientkit::DocumentStruct& document) const;
    // platform::IDOK after "Procedi", IDCANCEL otherwise; -1 when the dialog cannot be built.
    int DoModal();
    QDialog* Window() const { return dialog_; }

    // Picks one of several content files; empty when the person chose none.
    using FileChooser = std::function<QString(const QStringList& files, QWidget* owner)>;
    void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
    // Shows a content file view-only; the viewer's preview dialog by default.
    using ContentViewer = std::function<void(const clientkit::DocumentStruct& document, QWidget* owner)>;
    void SetContentViewer(ContentViewer viewer) { viewContent_ = std::move(viewer); }

    void OnFirma();
    void OnProcedi();
    void OnViewDocument();

private:
    bool Create();
    void LoadImagesAndButtons();
    void Layout();
    void OnRClick(const QPoint& position);
    void ReleaseTree();
    // The class a node may be marked as; None when it cannot be marked.
    MarkClass ClassOf(const QTreeWidgetItem* item) const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* parent_;
    QPointer<QDialog> dialog_;
    QTreeWidget* tree_ = nullptr;
    QMenu* menu_ = nullptr;
    std::unique_ptr<clientkit::TreeWidgetReport> nodes_;
    std::unique_ptr<clientkit::CXMLTreeLoader> loader_;
    clientkit::DocumentStruct document_;
    std::vector<clientkit::TreeItemData> marked_;
    std::vector<QPointer<QDialog>> details_;
    FileChooser chooseFile_;
    ContentViewer viewContent_;
};

}  // namespace viewers
