// The details dialog of one tree node: its name/value rows (by default the last row first). It keeps
// its own copy of the rows, so that it stays valid when the tree that opened it shows another
// document or closes.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "clientkit/core/StrutturaDati.h"

class QWidget;

namespace clientkit {

// What a program leaves out of the list and how it titles the dialog (%1: the node's label).
struct DetailsPolicy {
    QStringList skippedNames;  // empty: the certificate rows
    QString titleFormat = QStringLiteral("%1's detail");
    bool lastRowFirst = true;
};

class CDettagli {
public:
    CDettagli(const QString& title, const StrutturaDati& rows, QWidget* parent,
              const DetailsPolicy& policy = DetailsPolicy());
    ~CDettagli();
    CDettagli(const CDettagli&) = delete;
    CDettagli& operator=(const CDettagli&) = delete;

    // Builds the dialog (template 10017) and fills it; modeless, shown by the caller. Null when
    // the template cannot be built.
    QDialog* Create();
    // Runs it modally; the dialog's result.
    int DoModal();
    QDialog* Window() const { return dialog_; }
    // The window goes its own way (it deletes itself); this object no longer deletes it.
    void ReleaseWindow() { owned_ = false; }

private:
    QString title_;
    StrutturaDati rows_;
    DetailsPolicy policy_;
    QWidget* parent_;
    QPointer<QDialog> dialog_;
    bool owned_ = true;
};

// Opens a details dialog modeless and shown; it deletes itself when closed. Null when it cannot
// be built.
QDialog* OpenDetailsDialog(const QString& title, const StrutturaDati& rows, QWidget* parent,
                           const DetailsPolicy& policy = DetailsPolicy());

}  // namespace clientkit
