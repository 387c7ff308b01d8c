// Asks what to do with an output file that exists already: overwrite it, overwrite it and every
// later one of the run, write under another name, or stop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QDialog;
class QWidget;

namespace clientkit {

class CConfermaSostituzioneFile : public QObject {
public:
    enum Result { STOP = 0, OVERWRITE = 1, OVERWRITE_ALL = 2 };

    CConfermaSostituzioneFile(const QString& existingPath, bool overwriteAll, QWidget* parent);
    ~CConfermaSostituzioneFile() override;

    // Runs the dialog (template 10201): 1 (OK) or 2 (cancel, also when it cannot be built). With
    // OK, a non-empty new path means "write there", else the result says overwrite or overwrite
    // all; cancel means stop.
    int DoModal();
    int GetResult() const { return result_; }
    QString GetNewPath() const { return newPath_; }
    QDialog* Window() const { return dialog_; }

    // A file that can be opened for reading stands at path: its replacement needs the user's word.
    static bool FileExists(const QString& path);
    // The chosen name with the existing output's extension ("y.txt" for "x.pdf.p7m" becomes "y.p7m").
    static QString WithExtensionOf(const QString& chosen, const QString& existing);

    void OnBrowse();
    void OnSaveAs();

protected:
    // The name written when the user chose chosen: by default chosen with the existing output's
    // extension in place of its own.
    virtual QString CandidateFor(const QString& chosen) const { return WithExtensionOf(chosen, existingPath_); }
    // The caption of the dialog's own question about a chosen file that exists.
    virtual QString QuestionCaption() const { return QStringLiteral("Batchor"); }
    const QString& ExistingPath() const { return existingPath_; }

private:
    // The dialog's height ends below the lowest control shown, with the margin it has above.
    void FitToShownControls();

    QString existingPath_;
    bool overwriteAll_;
    QWidget* parent_;
    int result_ = -1;
    QString newPath_;
    QPointer<QDialog> dialog_;
};

}  // namespace clientkit
