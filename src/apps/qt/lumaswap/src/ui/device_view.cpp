/*
 * A QML-facing snapshot of one USB or VCP device. The factories connect the device's change
 * signals to the view through queued connections, then copy its current name and flags. Each
 * setter emits its change signal only when the value really changes. Setting the product name also
 * derives has_vcp_support from that name.
 */
#include "ostrel/protocol/switcher/device_view.hpp"

#include "ostrel/protocol/switcher/usb_device.hpp"
#include "ostrel/protocol/switcher/vcp_device.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol::switcher {

device_view::device_view(QObject* parent) : QObject(parent) {}

// Shared by every setter: an equal value returns early, so a queued update that repeats the
// current value fires nothing. signal is a pointer to the view's own change signal and is emitted
// with the new value.
template <typename T, typename Signal>
void device_view::assign(T& member, const T& value, Signal signal) {
    if (member == value) {
        return;
    }
    member = value;
    emit(this->*signal)(value);
}

// The early return also skips recomputing has_vcp_support; a new name updates both fields and can
// fire two signals.
void device_view::set_product_name(const QString& value) {
    if (product_name == value) {
        return;
    }
    assign(product_name, value, &device_view::product_name_changed);
    assign(has_vcp_support, ostrel::protocol::has_vcp_support(value.toStdString()),
           &device_view::has_vcp_support_changed);
}

void device_view::set_unavailable(bool value) { assign(unavailable, value, &device_view::unavailable_changed); }
void device_view::set_ready(bool value) { assign(ready, value, &device_view::ready_changed); }
void device_view::set_toggle_in_progress(bool value) {
    assign(toggle_in_progress, value, &device_view::toggle_in_progress_changed);
}
void device_view::set_toggle_finished(bool value) {
    assign(toggle_finished, value, &device_view::toggle_finished_changed);
}

namespace {

// Connects first and copies afterwards: a change made on the device's thread
// in between arrives as a queued call after the copy, so the view always ends
// with the device's latest values.
void follow_flags(const device_flags* d, device_view* view) {
    QObject::connect(d, &device_flags::unavailable_changed, view, &device_view::set_unavailable, Qt::QueuedConnection);
    QObject::connect(d, &device_flags::ready_changed, view, &device_view::set_ready, Qt::QueuedConnection);
    QObject::connect(d, &device_flags::toggle_in_progress_changed, view, &device_view::set_toggle_in_progress,
                     Qt::QueuedConnection);
    QObject::connect(d, &device_flags::toggle_finished_changed, view, &device_view::set_toggle_finished,
                     Qt::QueuedConnection);
}

// Goes through the setters, so a flag already equal to the view's default emits nothing.
void copy_flags(const device_flags* d, device_view* view) {
    view->set_unavailable(d->is_unavailable());
    view->set_ready(d->is_ready());
    view->set_toggle_in_progress(d->is_toggle_in_progress());
    view->set_toggle_finished(d->is_toggle_finished());
}

} // namespace

// Connects before copying, for the reason given at follow_flags. detected is set directly, without
// a signal.
QSharedPointer<device_view> device_view::from_vcp_device(const QSharedPointer<vcp_device>& d, QObject* parent) {
    QSharedPointer<device_view> view(new device_view(parent));
    // Only VCP views follow name changes; a USB view keeps the name read at creation.
    connect(d.data(), &vcp_device::product_name_changed, view.data(), &device_view::set_product_name,
            Qt::QueuedConnection);
    follow_flags(d.data(), view.data());
    view->port_name = d->get_port_name();
    view->device_type = QStringLiteral("VCP");
    view->serial_number = d->get_serial_number();
    view->set_product_name(d->get_product_name());
    view->detected = true;
    copy_flags(d.data(), view.data());
    return view;
}

QSharedPointer<device_view> device_view::from_usb_device(const QSharedPointer<usb_device>& d, QObject* parent) {
    QSharedPointer<device_view> view(new device_view(parent));
    follow_flags(d.data(), view.data());
    // USB views leave port_name as constructed.
    view->device_type = QStringLiteral("USB");
    view->serial_number = d->get_serial_number();
    view->set_product_name(d->get_product_name());
    view->detected = true;
    copy_flags(d.data(), view.data());
    return view;
}

} // namespace ostrel::protocol::switcher
