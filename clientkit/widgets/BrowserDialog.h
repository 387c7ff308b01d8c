// A dialog that shows a document in its browser control, with a row of buttons along its bottom
// edge that follows resizing: the frame of the previews before an operation. For a signing
// operation it offers proceed, cancel and the time-stamp choice, otherwise close; cancel and close
// forget the document and end the dialog with IDCANCEL.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "clientkit/core/DocumentStruct.h"

class QDialog;
class QWidget;

namespace clientkit {

class SimpleBrowser;

class BrowserDialog : public QObject {
public:
    // The dialog's template and control numbers.
    struct Controls {
        int dialog;
        int browser;
        int proceed;
        int cancel;
        int close;
        int timeStamp;
        std::vector<int> bottomRow;  // kept 60 pixels above the bottom edge
        int desktopTenths;           // the share of the desktop the dialog takes
    };

    ~BrowserDialog() override;

    QDialog* Window() const { return dialog_; }
    void CloseDocument();
    // The question that offers the desktop's program for a document the browser cannot show;
    // before the dialog is built.
    void SetOpenQuestion(const QString& text) { openQuestion_ = text; }

protected:
    BrowserDialog(QWidget* parent, Controls controls);

    // Builds the dialog once, then lets the dialog connect its own buttons; false when it cannot
    // be built.
    bool Create();
    virtual void ConnectButtons() = 0;
    void OnClick(int id, std::function<void()> handler);
    QWidget* Control(int id) const;

    void KeepDocument(const DocumentStruct& document);
    void CopyDocument(DocumentStruct& document) const;
    // 1 when there is no document; otherwise the browser shows the file, under the document's
    // shown name when it has one, and the buttons follow the operation.
    int Show(const QString& file);
    // Sizes the built dialog to the desktop and runs it.
    int Run();

    DocumentStruct document_;
    QPointer<QDialog> dialog_;

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void Layout();

    QWidget* parent_;
    Controls controls_;
    SimpleBrowser* browser_ = nullptr;
    QString openQuestion_;
};

}  // namespace clientkit
