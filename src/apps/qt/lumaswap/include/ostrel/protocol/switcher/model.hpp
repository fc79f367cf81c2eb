#pragma once

// The model and the controller given to the view. Both live on the GUI thread;
// the managers' lists and the controller's requests cross threads through
// queued connections made by the harness.

#include <QList>
#include <QMap>
#include <QObject>
#include <QQmlListProperty>
#include <QSharedPointer>
#include <QString>

#include "ostrel/protocol/switcher/device_view.hpp"
#include "ostrel/protocol/switcher/usb_device.hpp"
#include "ostrel/protocol/switcher/vcp_device.hpp"

namespace ostrel::protocol::switcher {

class model : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        QQmlListProperty<ostrel::protocol::switcher::device_view> devices READ get_devices NOTIFY devices_changed)
public:
    explicit model(QObject* parent = nullptr);
    ~model() override;

    QQmlListProperty<device_view> get_devices();
    // The views in display order (what `devices` offers).
    const QList<QSharedPointer<device_view>>& views() const { return device_views; }

signals:
    void devices_changed();

public slots:
    void on_vcp_devices_changed(QList<QSharedPointer<ostrel::protocol::switcher::vcp_device>> vcp_devices);
    void on_usb_devices_changed(QList<QSharedPointer<ostrel::protocol::switcher::usb_device>> usb_devices);

private:
    // What the model keeps of one kind (USB or VCP) of device.
    template <typename Device>
    struct kind {
        QMap<QString, bool> present;
        QMap<QString, QSharedPointer<Device>> device_by_key;
        QMap<QString, QSharedPointer<device_view>> view_by_key;
    };

    template <typename Own, typename Other>
    void rebuild(const QList<QSharedPointer<Own>>& list, kind<Own>& own, const kind<Other>& other);

    // Keys are serial numbers; a VCP port without one is keyed by its port name.
    kind<vcp_device> vcp;
    kind<usb_device> usb;
    QMap<QString, bool> known_keys; // only the keys count: their order is the display order
    QList<QSharedPointer<device_view>> device_views;
    // Views replaced by a rebind, kept until the next rebuild.
    QList<QSharedPointer<device_view>> retired;
};

class controller : public QObject {
    Q_OBJECT
public:
    explicit controller(QObject* parent = nullptr);

    Q_INVOKABLE void toggle_to_usb(QString port);
    Q_INVOKABLE void toggle_to_vcp(QString serial_number);

signals:
    void on_toggle_to_usb(QString port);
    void on_toggle_to_vcp(QString serial_number);
};

} // namespace ostrel::protocol::switcher
