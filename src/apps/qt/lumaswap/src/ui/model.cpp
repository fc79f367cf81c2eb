/*
 * Merges the USB and VCP device lists into one QML list of device_views, one per device key, so a
 * device seen first in one mode and then in the other under the same key keeps one entry. Each
 * manager list rebuilds its own kind. Views are remade only for devices whose object changed, and
 * superseded views are held in retired until the next rebuild. The output follows known_keys,
 * taking this kind's view where the key is present and the other kind's otherwise. controller logs
 * QML toggle requests and re-emits them as signals.
 */
#include "ostrel/protocol/switcher/model.hpp"

#include <QSet>

#include "ostrel/common/log.hpp"

namespace ostrel::protocol::switcher {

namespace {

QString key_of(const QSharedPointer<usb_device>& d) { return d->get_serial_number(); }

QString key_of(const QSharedPointer<vcp_device>& d) {
    auto serial = d->get_serial_number();
    // A VCP device with no serial yet is keyed by its port name, for example /dev/ttyACM0. Once
    // its serial is known it shares the key of its USB form.
    return serial.isEmpty() ? d->get_port_name() : serial;
}

QSharedPointer<device_view> make_view(const QSharedPointer<usb_device>& d, QObject* parent) {
    return device_view::from_usb_device(d, parent);
}

QSharedPointer<device_view> make_view(const QSharedPointer<vcp_device>& d, QObject* parent) {
    return device_view::from_vcp_device(d, parent);
}

} // namespace

model::model(QObject* parent) : QObject(parent) {}

model::~model() {
    // Views before the QObject base: each leaves the children as its last
    // shared pointer deletes it.
    device_views.clear();
    retired.clear();
    usb = {};
    vcp = {};
}

QQmlListProperty<device_view> model::get_devices() {
    // QML gets raw pointers through the count and at callbacks over device_views; the shared
    // pointers in that list keep the views alive.
    return QQmlListProperty<device_view>(
        this, &device_views,
        [](QQmlListProperty<device_view>* p) -> qsizetype {
            return static_cast<QList<QSharedPointer<device_view>>*>(p->data)->size();
        },
        [](QQmlListProperty<device_view>* p, qsizetype i) -> device_view* {
            return static_cast<QList<QSharedPointer<device_view>>*>(p->data)->at(i).data();
        });
}

template <typename Own, typename Other>
void model::rebuild(const QList<QSharedPointer<Own>>& list, kind<Own>& own, const kind<Other>& other) {
    device_views.clear();
    // Views retired by the previous rebuild are released only here, after QML has had that
    // rebuild's devices_changed to read the new list.
    retired.clear();
    device_views.reserve(list.size() + other.device_by_key.size());
    // Only this kind's present flags are reset; the other kind keeps the flags from its own last
    // rebuild.
    for (auto& present : own.present) {
        present = false;
    }
    QSet<Own*> listed;
    for (const auto& d : list) {
        listed.insert(d.data());
    }
    for (const auto& d : list) {
        const auto key = key_of(d);
        own.present[key] = true;
        known_keys[key] = true;
        // A device that now has another object (it came back on another port,
        // or the manager made a new one) gets a view bound to the live object.
        const auto stored = own.device_by_key.constFind(key);
        // Example: if the stored device for a serial is not one of the listed objects, the manager
        // made a new object, so the key is rebound and gets a new view.
        if (stored == own.device_by_key.constEnd() || !listed.contains(stored->data())) {
            own.device_by_key[key] = d;
            // The view may still be shown until the view reads the new list.
            if (auto old = own.view_by_key.value(key)) {
                retired.append(old);
            }
            own.view_by_key[key] = make_view(d, this);
        }
    }
    for (auto it = known_keys.cbegin(); it != known_keys.cend(); ++it) {
        const auto& key = it.key();
        // A key present in both kinds shows this kind's view. A key present in neither is skipped
        // but stays in known_keys.
        if (own.present.value(key)) {
            device_views.append(own.view_by_key.value(key));
        } else if (other.present.value(key)) {
            device_views.append(other.view_by_key.value(key));
        }
    }
    emit devices_changed();
}

void model::on_vcp_devices_changed(QList<QSharedPointer<vcp_device>> vcp_devices) { rebuild(vcp_devices, vcp, usb); }

void model::on_usb_devices_changed(QList<QSharedPointer<usb_device>> usb_devices) { rebuild(usb_devices, usb, vcp); }

controller::controller(QObject* parent) : QObject(parent) {}

void controller::toggle_to_usb(QString port) {
    // Logs the request and re-emits it as on_toggle_to_usb; the port is passed through unchecked.
    OSTREL_INFO("device on port({}) from toggle vcp to usb", port.toStdString());
    emit on_toggle_to_usb(port);
}

void controller::toggle_to_vcp(QString serial_number) {
    // Same as toggle_to_usb, keyed by serial number and re-emitted as on_toggle_to_vcp.
    OSTREL_INFO("device with serial number({}) from toggle usb to vcp", serial_number.toStdString());
    emit on_toggle_to_vcp(serial_number);
}

} // namespace ostrel::protocol::switcher
