// What the service-client tests share: the private bus with the fake service activatable on it,
// the fake's control object, and prompts answered from a script.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <vector>

#include "clientkit/core/ClientPrompts.h"
#include "testing/peers/SessionBusPeer.h"

namespace clientkit::testsupport {

// Starts the bus (with the fake service as the signing service) and moves the user folders into
// a temporary folder; call once in main before Qt starts. more: further activatable programs.
void StartTestBus(const std::vector<lumadex::testsupport::BusService>& more = {});
void StopTestBus();
// The address of a second bus on which nothing is installed.
QString EmptyBusAddress();

// The next answers of a member of the fake service.
void Push(const QString& member, const QJsonObject& answer);
// Recorded calls ([member, inputs...]), of one member when given; Reset forgets them and every
// queued answer.
std::vector<QJsonArray> Calls(const QString& member = {});
void Reset();
// The fake service sends the close message of the desktop programs.
void EmitCloseMessage();

class ScriptedPrompts : public ClientPrompts {
public:
    std::deque<Answer> answers;  // Cancel when used up
    std::deque<QString> paths;   // empty (cancelled) when used up
    QStringList questions, messages, filters;

    Answer AskYesNo(const QString& text) override;
    void ShowMessage(const QString& text) override { messages << text; }
    QString AskSavePath(const QString& filter) override;
};

}  // namespace clientkit::testsupport
