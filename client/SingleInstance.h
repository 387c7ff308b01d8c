// One main client per session: the bus name decides. The first instance owns the name and
// answers org.freedesktop.Application.Activate by bringing its window to the front; a later
// start asks the first to activate and ends.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

namespace kdl {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    SingleInstance();
    ~SingleInstance() override;

    enum Claimed { NO_BUS, OWNED, OTHER_INSTANCE };
    // OWNED when this process now owns the name; OTHER_INSTANCE after asking the owner to
    // activate (activated tells whether it answered).
    Claimed Claim(bool& activated);
    void SetWindow(QWidget* window) { window_ = window; }

public slots:
    void Activate(const QVariantMap& platformData);

private:
    QPointer<QWidget> window_;
    bool owned_ = false;
};

}  // namespace kdl
