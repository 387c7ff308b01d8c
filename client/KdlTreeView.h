// KDL's signature tree: the kit's tree with the program's own reading of a report (labels kept
// exactly as the report has them), its menu captions, the details dialogs' rows in report order,
// and marking offered only where the program can sign: with counter-signatures allowed in the
// settings, never on a detached signature, and on a signed PDF only on the signers group.
#pragma once

#include "clientkit/core/ReportLoader.h"
#include "clientkit/widgets/MyTreeView.h"

namespace kdl {

class CKDLApp;

class CKdlTreeLoader : public clientkit::CXMLTreeLoader {
public:
    using CXMLTreeLoader::CXMLTreeLoader;

protected:
    QString ItemLabel(const QString& label) const override { return label; }
};

// The details dialog of KDL's tree: name/value rows in report order without the certificate,
// level and index rows.
clientkit::DetailsPolicy KdlDetailsPolicy();

class CKdlTreeView : public clientkit::CMyTreeView {
public:
    CKdlTreeView(CKDLApp& app, QWidget* parent);

    // Shows the report; one that cannot be read leaves the tree empty and says so. 0.
    int ShowReport(const QString& report);
    NodeClass ClassifyNode(QTreeWidgetItem* item) const override;
    // The shown file is not held open: 0.
    int LockDocument(bool) override { return 0; }

protected:
    std::unique_ptr<clientkit::CXMLTreeLoader> MakeLoader(const QString& report) const override;
    bool OffersMarking(const NodeClass& node) const override;
    QString SignCaption(int kind, bool marked) const override;
    clientkit::ExpandCaptions ExpandItemCaptions() const override;

private:
    CKDLApp& app_;
};

// The message of a report that cannot be read.
inline constexpr int IDS_REPORT_UNREADABLE = 329;

}  // namespace kdl
