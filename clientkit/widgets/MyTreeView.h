// The signature tree of one document: node images, details and certificates of a node, expand
// or collapse all, and the marks for the next signature (sign again, add a parallel signature,
// countersign signers), which the view writes into the document record it holds.
#pragma once

#include <QPointer>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/LockedDocuments.h"
#include "clientkit/core/ReportLoader.h"
#include "clientkit/core/StrutturaDati.h"
#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/SignatureTree.h"

class QDialog;
class QMenu;

namespace clientkit {

// Commands of the view's context menu.
inline constexpr int ID_VIEW_DETAILS = 10098;
inline constexpr int ID_VIEW_CERTIFICATE = 10099;
inline constexpr int ID_SIGN_MARK = 10128;
inline constexpr int ID_EXPAND_ALL = 10107;
inline constexpr int ID_CLOSE_VIEW = 10106;

class CMyTreeView : public QTreeWidget {
public:
    // What a node is for marking: 0 the envelope, 1 the signers node, 2 a signer, -1 other.
    struct NodeClass {
        int kind = -1;
        bool marked = false;
        int level = -1;
        int category = -1;
    };

    explicit CMyTreeView(QWidget* parent = nullptr);
    ~CMyTreeView() override;

    // Holds a copy of the document (the previous one cleared, its temporary files deleted).
    void SetDocument(const DocumentStruct& document, int callerValue);
    DocumentStruct* GetDocument() const { return document_.get(); }
    QString GetDocumentPath() const;
    // The value given with the document: the program's mode (an operation code); 0 when none.
    int GetMode() const { return callerValue_; }
    // Shows the report in the tree; it becomes the held record's report. 0.
    int LoadXml(const QString& report);
    void ClearTree();
    void CloseDocument();
    // Holds the shown file open against writers, or releases it: 1 when it cannot be locked.
    virtual int LockDocument(bool lock);
    const CXMLTreeLoader* Loader() const { return loader_.get(); }
    TreeWidgetReport& Nodes() { return *nodes_; }

    virtual NodeClass ClassifyNode(QTreeWidgetItem* item) const;
    // The context menu for the item under position (viewport coordinates); it is tracked there.
    void OnRClick(const QPoint& position);
    void OnViewDetails();
    void OnViewCertificate();
    void OnSign();
    void OnExpandAll();
    // The pop-up a right click shows: its triggered signal tells of every choice made on it.
    QMenu* ContextMenu() const;
    const std::vector<TreeItemData>& MarkedNodes() const { return marked_; }
    bool HasMarks() const { return !marked_.empty(); }
    void SetDetailsPolicy(const DetailsPolicy& policy) { detailsPolicy_ = policy; }

protected:
    // What a program varies: how it reads a report, which nodes it lets the user mark, and the
    // captions of the menu's commands.
    virtual std::unique_ptr<CXMLTreeLoader> MakeLoader(const QString& report) const;
    virtual bool OffersMarking(const NodeClass& node) const;
    virtual QString SignCaption(int kind, bool marked) const;
    virtual ExpandCaptions ExpandItemCaptions() const { return {}; }

private:
    void ApplyMarksToDocument();
    // Enables the menu's commands by the last classification.
    void EnableCommands();

    std::unique_ptr<TreeWidgetReport> nodes_;
    std::unique_ptr<CXMLTreeLoader> loader_;
    std::unique_ptr<DocumentStruct> document_;
    QMenu* menu_ = nullptr;
    bool certificateEnabled_ = false;
    bool detailsEnabled_ = false;
    bool signEnabled_ = false;
    bool hasChildren_ = false;
    HeldDocumentLock lock_;
    int callerValue_ = 0;
    std::vector<TreeItemData> marked_;
    std::vector<QPointer<QDialog>> details_;
    DetailsPolicy detailsPolicy_;
};

}  // namespace clientkit
