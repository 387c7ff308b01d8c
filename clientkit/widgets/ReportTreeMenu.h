// The details menu of a signature tree that only shows a report (menu 10130): the node's details,
// its certificates, expanding or collapsing everything from it, and closing the view. Its items
// are enabled afresh for the node each time it opens. The result dialog and a program's tree
// panes share it.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "clientkit/core/ReportLoader.h"
#include "clientkit/widgets/Dettagli.h"

class QDialog;
class QMenu;
class QPoint;
class QTreeWidget;

namespace clientkit {

inline constexpr int ID_SHOW_DETAILS = 10141;
inline constexpr int ID_SHOW_CERTIFICATE = 10144;
inline constexpr int ID_EXPAND_OR_COLLAPSE = 10142;
inline constexpr int ID_CLOSE_REPORT_VIEW = 10143;

class ReportTreeMenu : public QObject {
public:
    // loader: the one that filled the tree now (null when none); closeView: "Chiudi vista".
    ReportTreeMenu(QTreeWidget* tree, std::function<const CXMLTreeLoader*()> loader,
                   std::function<void()> closeView);
    ~ReportTreeMenu() override;

    void SetDetailsPolicy(const DetailsPolicy& policy) { policy_ = policy; }
    QMenu* Menu() const { return menu_; }
    void OnRClick(const QPoint& position);
    void OnViewDetails();
    void OnViewCertificate();
    void OnExpandAll();
    // Closes the details dialogs it opened.
    void CloseDetails();

private:
    QTreeWidget* tree_;
    std::function<const CXMLTreeLoader*()> loader_;
    std::function<void()> closeView_;
    QMenu* menu_ = nullptr;
    DetailsPolicy policy_;
    std::vector<QPointer<QDialog>> details_;
};

}  // namespace clientkit
