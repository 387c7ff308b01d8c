// Every question the client components ask the user goes through this interface: programs
// install the default (message boxes and a file dialog on the GUI thread), tests their own.
#pragma once

#include <QString>

namespace clientkit {

class ClientPrompts {
public:
    // Escape, closing the box and having no display give Cancel, never No: a No may overwrite.
    enum class Answer { Yes, No, Cancel };

    virtual ~ClientPrompts() = default;
    virtual Answer AskYesNo(const QString& text) = 0;
    virtual void ShowMessage(const QString& text) = 0;
    // A save dialog with that filter ("File .pdf (*.pdf);;Tutti i file (*)"), no default name; the
    // chosen path, or empty when cancelled.
    virtual QString AskSavePath(const QString& filter) = 0;
};

// Answers every question with Cancel and shows nothing: for clients that run without anyone to
// ask.
class NoPrompts : public ClientPrompts {
public:
    Answer AskYesNo(const QString&) override { return Answer::Cancel; }
    void ShowMessage(const QString&) override {}
    QString AskSavePath(const QString&) override { return {}; }
};

}  // namespace clientkit
