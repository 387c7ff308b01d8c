// One main client per session: the bus name decides. The first instance owns the name and
// answers org.freedesktop.Application: Activate brings its window to the front, Open hands it
// files to add as at its own start. A later start asks the first to open its files (or, without
// files, to activate) and ends.
#pragma once

#include <QDBusContext>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

namespace kdl {

class SingleInstance : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    // ownProgram: the program file whose processes may hand files over.
    explicit SingleInstance(const QString& ownProgram);
    ~SingleInstance() override;

    enum Claimed { NO_BUS, OWNED, OTHER_INSTANCE };
    // OWNED when this process now owns the name. OTHER_INSTANCE after asking the owner to open
    // files (absolute paths), or to activate when there are none; refusal then says why the owner
    // did not take the files (empty when it took them or there were none).
    Claimed Claim(const QStringList& files, QString& refusal);
    void SetWindow(QWidget* window) { window_ = window; }

signals:
    // Files another start of the program handed over, once its sender was found to be that start.
    void FilesHanded(const QStringList& paths);

public slots:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);

private:
    // The bus's credentials of a caller: this user's process running the program.
    bool IsOwnProgram(const QVariantMap& credentials) const;

    QPointer<QWidget> window_;
    QString ownProgram_;
    bool owned_ = false;
};

}  // namespace kdl
