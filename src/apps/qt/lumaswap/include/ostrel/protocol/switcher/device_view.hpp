/*
 * Declares the GUI-thread mirror of one device that a QML card binds to: ten properties, each with
 * a getter and a change signal. The factories from_vcp_device and from_usb_device build a view
 * from a device of either kind. Public setters exist only for the product name and the four states
 * device_flags also carries. The type, port, serial number, VCP support and detection fields can
 * therefore be set only by the class's own members, such as the factories.
 */
#pragma once

// What the window's card reads for one device: a GUI-thread copy of a USB-mode
// or VCP-mode device that follows the device's change signals (queued).

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace ostrel::protocol::switcher {

// Only declared: the factories take the devices by shared pointer reference, so this header needs
// no device layout.
class usb_device;
class vcp_device;

class device_view : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString device_type READ get_device_type NOTIFY device_type_changed)
    Q_PROPERTY(QString port_name READ get_port_name NOTIFY port_name_changed)
    Q_PROPERTY(QString serial_number READ get_serial_number NOTIFY serial_number_changed)
    Q_PROPERTY(QString product_name READ get_product_name NOTIFY product_name_changed)
    Q_PROPERTY(bool has_vcp_support READ get_has_vcp_support NOTIFY has_vcp_support_changed)
    Q_PROPERTY(bool detected READ get_detected NOTIFY detected_changed)
    Q_PROPERTY(bool unavailable READ get_unavailable NOTIFY unavailable_changed)
    Q_PROPERTY(bool ready READ get_ready NOTIFY ready_changed)
    Q_PROPERTY(bool toggle_in_progress READ get_toggle_in_progress NOTIFY toggle_in_progress_changed)
    Q_PROPERTY(bool toggle_finished READ get_toggle_finished NOTIFY toggle_finished_changed)
public:
    // A default view has empty strings and every flag false until something fills it.
    explicit device_view(QObject* parent = nullptr);

    // There is one factory per device kind, and each returns the view in a shared pointer.
    static QSharedPointer<device_view> from_vcp_device(const QSharedPointer<vcp_device>& device, QObject* parent);
    static QSharedPointer<device_view> from_usb_device(const QSharedPointer<usb_device>& device, QObject* parent);

    void set_product_name(const QString& value);
    void set_unavailable(bool value);
    void set_ready(bool value);
    void set_toggle_in_progress(bool value);
    void set_toggle_finished(bool value);

    // The getters read plain fields without a lock, so they belong on the view's own thread, the
    // GUI thread.
    const QString& get_device_type() const { return device_type; }
    const QString& get_port_name() const { return port_name; }
    const QString& get_serial_number() const { return serial_number; }
    const QString& get_product_name() const { return product_name; }
    bool get_has_vcp_support() const { return has_vcp_support; }
    bool get_detected() const { return detected; }
    bool get_unavailable() const { return unavailable; }
    bool get_ready() const { return ready; }
    bool get_toggle_in_progress() const { return toggle_in_progress; }
    bool get_toggle_finished() const { return toggle_finished; }

signals:
    void device_type_changed(QString device_type);
    void port_name_changed(QString port_name);
    void serial_number_changed(QString serial_number);
    void product_name_changed(QString product_name);
    void has_vcp_support_changed(bool has_vcp_support);
    void detected_changed(bool detected);
    void unavailable_changed(bool unavailable);
    void ready_changed(bool ready);
    void toggle_in_progress_changed(bool toggle_in_progress);
    void toggle_finished_changed(bool finished);

private:
    // Templated on both the member type and the signal, so one helper serves the QString fields
    // and the bool fields alike.
    template <typename T, typename Signal>
    void assign(T& member, const T& value, Signal signal);

    QString device_type;
    QString port_name;
    QString serial_number;
    QString product_name;
    // All flags start false, so a default view shows a device that is neither detected,
    // unavailable nor ready.
    bool has_vcp_support = false;
    bool detected = false;
    bool unavailable = false;
    bool ready = false;
    bool toggle_in_progress = false;
    bool toggle_finished = false;
};

} // namespace ostrel::protocol::switcher
