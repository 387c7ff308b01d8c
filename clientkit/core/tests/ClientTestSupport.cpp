/*
 * Sets up and drives the private D-Bus session that the service-client tests share, and answers
 * their prompts from a script. StartTestBus builds everything once: a temporary user folder, a
 * second bus with nothing installed (its address is kept), and the test bus on which the fake
 * signing service can be activated, plus any extra services. The other functions reach the fake
 * through one interface on its /Control object, which is made on first use, so they only work
 * after StartTestBus. StopTestBus asks the fake to quit, then tears down the buses and the folder
 * in reverse order of creation.
 */
#include "clientkit/core/tests/ClientTestSupport.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <QJsonDocument>

#include <memory>

#include "clientkit/core/QVWrapperClient.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/peers/SessionBusPeer.h"

namespace clientkit::testsupport {

namespace {
std::unique_ptr<TempDir> folders;
std::unique_ptr<lumadex::testsupport::SessionBusPeer> emptyBus;
std::unique_ptr<lumadex::testsupport::SessionBusPeer> bus;
QString emptyAddress;

QDBusInterface& Control()
{
    static QDBusInterface control(QString::fromLatin1(WRAPPER_SERVICE_NAME), QStringLiteral("/Control"),
                                  QStringLiteral("test.Control"));
    return control;
}
}  // namespace

void StartTestBus(const std::vector<lumadex::testsupport::BusService>& more)
{
    folders = std::make_unique<TempDir>();
    lumadex::testsupport::UseOwnUserFolders(folders->path);
    emptyBus = std::make_unique<lumadex::testsupport::SessionBusPeer>();
    emptyAddress = QString::fromStdString(emptyBus->Address());
    std::vector<lumadex::testsupport::BusService> services{
        {WRAPPER_SERVICE_NAME, {FAKE_SERVICE_PATH, LUMADEX_SOURCE_DIR "/service/com.vantorel.Lumadex.IQVWrapperCom.xml"}}};
    services.insert(services.end(), more.begin(), more.end());
    bus = std::make_unique<lumadex::testsupport::SessionBusPeer>(services);
}

void StopTestBus()
{
    // The fake is told to quit while its bus still exists; resetting the bus first would leave
    // this call nowhere to go.
    Control().call(QStringLiteral("Quit"));
    bus.reset();
    emptyBus.reset();
    folders.reset();
}

QString EmptyBusAddress()
{
    return emptyAddress;
}

void Push(const QString& member, const QJsonObject& answer)
{
    Control().call(QStringLiteral("Push"), member,
                   QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

std::vector<QJsonArray> Calls(const QString& member)
{
    QDBusReply<QStringList> reply = Control().call(QStringLiteral("Calls"));
    std::vector<QJsonArray> calls;
    for (const QString& text : reply.value()) {
        const QJsonArray call = QJsonDocument::fromJson(text.toUtf8()).array();
        // An empty member keeps every call; otherwise only arrays whose first element names the
        // member are kept, so "X" keeps ["X","a"] and drops ["Y","a"].
        if (member.isEmpty() || call.at(0).toString() == member) calls.push_back(call);
    }
    return calls;
}

void Reset()
{
    Control().call(QStringLiteral("Reset"));
}

void EmitCloseMessage()
{
    Control().call(QStringLiteral("EmitClose"));
}

ClientPrompts::Answer ScriptedPrompts::AskYesNo(const QString& text)
{
    questions << text;
    if (answers.empty()) return Answer::Cancel;
    const Answer answer = answers.front();
    answers.pop_front();
    return answer;
}

QString ScriptedPrompts::AskSavePath(const QString& filter)
{
    filters << filter;
    if (paths.empty()) return {};
    const QString path = paths.front();
    paths.pop_front();
    return path;
}

}  // namespace clientkit::testsupport
