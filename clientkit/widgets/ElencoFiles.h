// The list of the files an unpacked archive holds, for the person to pick the one to view.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

class QDialog;
class QWidget;

namespace clientkit {

class CElencoFiles : public QObject {
public:
    CElencoFiles(const QStringList& files, QWidget* parent);
    ~CElencoFiles() override;

    // Runs the dialog (template 10146): IDOK with a file chosen, IDCANCEL ("Chiudi") without;
    // -1 when it cannot be built.
    int DoModal();
    QString GetChosen() const { return chosen_; }
    QDialog* Window() const { return dialog_; }

private:
    void OnSeleziona();

    QStringList files_;
    QWidget* parent_;
    QPointer<QDialog> dialog_;
    QString chosen_;
};

}  // namespace clientkit
