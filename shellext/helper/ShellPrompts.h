// Who answers the helper's boxes: message boxes captioned "Shell KDL" with no owner in the
// program, a script in tests.
#pragma once

#include <QString>

namespace shellext {

class ShellPrompts {
public:
    virtual ~ShellPrompts() = default;
    // flags and result: the platform's MB_* and ID* numbers.
    virtual int Box(const QString& text, unsigned flags) = 0;
    // The clear document of a time stamp; empty when the person gave up.
    virtual QString ChooseFile() = 0;
    // Whether a person is there to see the boxes and answer them (false without a display).
    virtual bool PersonCanAnswer() const = 0;
};

// Message boxes of the platform layer and its file dialog.
class BoxPrompts : public ShellPrompts {
public:
    int Box(const QString& text, unsigned flags) override;
    QString ChooseFile() override;
    bool PersonCanAnswer() const override;
};

}  // namespace shellext
