// A stand-in for the signing service, made from the service's interface file: every member the
// file declares answers with its output arguments, taken from answers that the test queues
// through the control object, and every call is recorded. Started by bus activation, as the
// signing service, or with [interface object-path bus-name] after the file as another server.
//
// An answer (JSON): "code" the result output (named pVal, or result in a viewer's file); "i", "s",
// "ay" the other outputs by type, in order, and "ai" the integer-array ones, each a JSON array;
// "delay" milliseconds before the reply; "exit" ends the process on receipt; "error" a D-Bus
// error name to answer with; "write" bytes written to the "outbuff" path; "copyFrom" a file
// copied to the "outbuff" path; "alter" a file that gets one byte appended on receipt (a document
// edited while the service works), "remove" one that is removed on receipt.
//
// Arguments: the interface file, and optionally the interface, object path and bus name of
// another server made from its own file (a viewer), the signing service's by default.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQueue>
#include <QTimer>
#include <QXmlStreamReader>

#include <unistd.h>

#include <cstdio>

namespace {

QString INTERFACE = QStringLiteral("com.vantorel.Lumadex.IQVWrapperCom");

struct Arg {
    QString name;
    QString type;
    bool out = false;
};

QHash<QString, QList<Arg>> methods;
QHash<QString, QQueue<QJsonObject>> answers;
QStringList calls;

void ReadInterface(const QString& path, QString& fragment)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) qFatal("interface file missing");
    const QString text = QString::fromUtf8(file.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("<interface name=\"%1\"").arg(INTERFACE));
    const qsizetype end = text.indexOf(QStringLiteral("</interface>"), start);
    fragment = text.mid(start, end + 12 - start);

    QXmlStreamReader xml(fragment);
    QString method;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"method") {
            method = xml.attributes().value(QLatin1String("name")).toString();
            methods[method];
        } else if (xml.name() == u"arg" && !method.isEmpty()) {
            const auto a = xml.attributes();
            Arg arg;
            arg.name = a.value(QLatin1String("name")).toString();
            arg.type = a.value(QLatin1String("type")).toString();
            arg.out = a.value(QLatin1String("direction")) == QLatin1String("out");
            methods[method].append(arg);
        } else if (xml.name() == u"property") {
            method.clear();
        }
    }
}

QJsonValue Recorded(const QVariant& value)
{
    if (value.typeId() == QMetaType::QByteArray) return QString::fromLatin1(value.toByteArray());
    if (value.typeId() == QMetaType::QStringList) return QJsonArray::fromStringList(value.toStringList());
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::UInt) return value.toInt();
    return value.toString();
}

class FakeObject : public QDBusVirtualObject {
public:
    explicit FakeObject(QString fragment) : fragment_(std::move(fragment)) {}
    QString introspect(const QString&) const override { return fragment_; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != INTERFACE || !methods.contains(message.member())) return false;
        const QList<Arg>& args = methods[message.member()];
        const QVariantList in = message.arguments();
        QJsonArray call{message.member()};
        QHash<QString, QVariant> named;
        int i = 0;
        for (const Arg& arg : args) {
            if (arg.out || i >= in.size()) continue;
            named[arg.name] = in[i];
            call.append(Recorded(in[i++]));
        }
        calls.append(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));

        auto& queue = answers[message.member()];
        const QJsonObject answer = queue.isEmpty() ? QJsonObject() : queue.dequeue();
        if (answer.value(u"exit").toBool()) {
            fflush(nullptr);
            _exit(3);
        }
        if (answer.contains(u"alter")) {
            QFile altered(answer.value(u"alter").toString());
            if (altered.open(QIODevice::Append)) altered.write("!");
        }
        if (answer.contains(u"remove")) QFile::remove(answer.value(u"remove").toString());
        const QString outbuff = named.value(QStringLiteral("outbuff")).toString();
        if (answer.contains(u"write") && !outbuff.isEmpty()) {
            QFile out(outbuff);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(answer.value(u"write").toString().toLatin1());
        }
        if (answer.contains(u"copyFrom") && !outbuff.isEmpty()) {
            QFile::remove(outbuff);
            QFile::copy(answer.value(u"copyFrom").toString(), outbuff);
        }

        QDBusMessage reply;
        if (answer.contains(u"error")) {
            reply = message.createErrorReply(answer.value(u"error").toString(), QStringLiteral("scripted"));
        } else {
            QVariantList out;
            int ints = 0, texts = 0, bytes = 0, intArrays = 0;
            for (const Arg& arg : args) {
                if (!arg.out) continue;
                if (arg.name == u"pVal" || arg.name == u"result") {
                    const int code = answer.value(u"code").toInt();
                    out.append(arg.type == u"u" ? QVariant(uint(code)) : QVariant(code));
                } else if (arg.type == u"i") {
                    out.append(answer.value(u"i").toArray().at(ints++).toInt());
                } else if (arg.type == u"ai") {
                    QList<int> list;
                    for (const QJsonValue& v : answer.value(u"ai").toArray().at(intArrays++).toArray()) list << v.toInt();
                    out.append(QVariant::fromValue(list));
                } else if (arg.type == u"ay") {
                    out.append(answer.value(u"ay").toArray().at(bytes++).toString().toLatin1());
                } else if (message.member() == u"Error2String" && !answer.contains(u"s")) {
                    out.append(QStringLiteral("Testo del codice %1").arg(in.value(0).toInt()));
                } else {
                    out.append(answer.value(u"s").toArray().at(texts++).toString());
                }
            }
            reply = message.createReply(out);
        }
        const int delay = answer.value(u"delay").toInt();
        QDBusConnection bus = connection;
        if (delay > 0) QTimer::singleShot(delay, [bus, reply]() mutable { bus.send(reply); });
        else bus.send(reply);
        return true;
    }

private:
    QString fragment_;
};

}  // namespace

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "test.Control")
public slots:
    void Push(const QString& member, const QString& answer)
    {
        answers[member].enqueue(QJsonDocument::fromJson(answer.toUtf8()).object());
    }
    QStringList Calls() { return calls; }
    void Reset()
    {
        answers.clear();
        calls.clear();
    }
    void Quit() { QTimer::singleShot(0, qApp, &QCoreApplication::quit); }
    // The service's close message to the desktop programs, sent under the service's name.
    void EmitClose()
    {
        QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
            QStringLiteral("/com/vantorel/Lumadex/QVWrapperCom"), QStringLiteral("com.vantorel.Lumadex.Desktop"),
            QStringLiteral("KDL_CLOSE_MESSAGE")));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<QList<int>>();
    if (argc < 2) return 2;
    if (argc >= 5) INTERFACE = QString::fromLocal8Bit(argv[2]);
    const QString objectPath = QString::fromLocal8Bit(argc >= 5 ? argv[3] : "/com/vantorel/Lumadex/QVWrapperCom");
    const QString busName = QString::fromLocal8Bit(argc >= 5 ? argv[4] : "com.vantorel.Lumadex.QVWrapperService");
    QString fragment;
    ReadInterface(QString::fromLocal8Bit(argv[1]), fragment);
    FakeObject object(fragment);
    Control control;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(objectPath, &object) ||
        !bus.registerObject(QStringLiteral("/Control"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(busName))
        return 1;
    // Leaves with the test's bus: the activating daemon is not its parent.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&bus] {
        if (!bus.isConnected()) QCoreApplication::quit();
    });
    watch.start(200);
    return app.exec();
}

#include "FakeWrapperService.moc"
