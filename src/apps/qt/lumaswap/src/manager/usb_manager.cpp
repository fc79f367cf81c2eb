/*
 * Finds USB devices of the listed vendors on a timer, keeps one usb_device per serial number, and
 * tells listeners when the set of available serials changes. load stores the periods. start
 * creates the USB context and two precise timers: the process timer emits process_events, which
 * the self-connection turns into context->process_events, and the scan timer runs scan. stop kills
 * both timers but leaves started set and the context alive. release stops every device, drains the
 * transfers still in flight for up to two seconds and drops the context's registrations.
 */
#include "ostrel/protocol/switcher/usb_manager.hpp"

#include <unordered_set>

#include <QTimerEvent>
#include <fmt/ranges.h>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/utils.hpp"
#include "ostrel/protocol/usb_ids.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol::switcher {

namespace usb = ostrel::protocol::usb;
using namespace std::chrono_literals;

usb_manager::usb_manager(QObject* parent) : QObject(parent) {}

// Devices and known serials go first; the context's registrations are then cleared before this
// reference to the context is released.
usb_manager::~usb_manager() {
    available_serials.clear();
    devices.clear();
    if (context) {
        context->clear_registrations();
    }
    context.reset();
}

// Only detection_interval and interval are checked against the 1 ms minimum; duration, timeout and
// polling_interval are stored as given. A refused call changes nothing.
bool usb_manager::load(std::chrono::milliseconds detection_interval_, std::chrono::milliseconds interval_,
                       std::chrono::milliseconds duration_, std::chrono::milliseconds timeout_,
                       std::chrono::milliseconds polling_interval_) {
    if (!state.may_load({{"detection_interval", detection_interval_}, {"interval", interval_}})) {
        return false;
    }
    detection_interval = detection_interval_;
    interval = interval_;
    duration = duration_;
    timeout = timeout_;
    polling_interval = polling_interval_;
    state.loaded = true;
    OSTREL_INFO("usb manager loaded");
    return true;
}

void usb_manager::start() {
    if (!state.may_start()) {
        return;
    }
    // The context exists before either timer starts, because on_process_events and scan
    // dereference it on the first tick.
    context = std::make_shared<usb::context>(duration, 0us);
    const int process_id = startTimer(interval, Qt::PreciseTimer);
    // Qt returns 0 when it cannot start a timer; started then stays false.
    if (process_id <= 0) {
        OSTREL_WARN("unable to start timer: invalid id");
        return;
    }
    process_timer_id = process_id;
    const int scan_id = startTimer(detection_interval, Qt::PreciseTimer);
    if (scan_id <= 0) {
        OSTREL_WARN("unable to start scan timer: invalid id");
        return;
    }
    scan_timer_id = scan_id;
    // AutoConnection on a self-connection: process_events is emitted from timerEvent on this
    // object's thread, so on_process_events runs directly inside the emit.
    connect(this, &usb_manager::process_events, this, &usb_manager::on_process_events, Qt::AutoConnection);
    state.started = true;
    OSTREL_INFO("usb manager started");
}

void usb_manager::stop() {
    if (!state.started) {
        return;
    }
    killTimer(process_timer_id);
    killTimer(scan_timer_id);
    // Both ids go back to 0, which no live timer has, so a late timer event only reaches the
    // logging branch.
    process_timer_id = 0;
    scan_timer_id = 0;
    disconnect(this, &usb_manager::process_events, this, &usb_manager::on_process_events);
    OSTREL_INFO("usb manager stopped");
}

void usb_manager::release() {
    // Devices are stopped first so that only completions of transfers already submitted remain;
    // the loop below delivers them until none is live or two seconds pass.
    for (const auto& device : std::as_const(devices)) {
        device->stop();
    }
    if (!context) {
        return;
    }
    // Stopped clients still answer the completions of their requests in flight.
    const auto bound = std::chrono::steady_clock::now() + 2s;
    while (context->get_live_transfers() > 0 && std::chrono::steady_clock::now() < bound) {
        context->process_events();
    }
    context->clear_registrations();
}

// Valid only while the connection made in start exists, which is after the context has been
// created.
void usb_manager::on_process_events() { context->process_events(); }

void usb_manager::on_toggle_to_vcp(QString serial_number) {
    // Devices are keyed by serial number; an unknown serial only logs.
    const auto it = devices.constFind(serial_number);
    if (it == devices.constEnd()) {
        OSTREL_WARN("no client found for serial_number({})", serial_number.toStdString());
        return;
    }
    (*it)->toggle_to_vcp();
}

void usb_manager::timerEvent(QTimerEvent* event) {
    if (event->timerId() == process_timer_id) {
        emit process_events();
    } else if (event->timerId() == scan_timer_id) {
        scan();
    } else {
        OSTREL_INFO("nothing to do");
    }
}

// Serials of devices already started are passed to for_each_device as its known set. The callback
// skips serial-only products, creates a device on the first sight of a serial, and starts any
// device that is not running with the handle it was given.
void usb_manager::scan() {
    std::unordered_set<std::string> known;
    for (const auto& device : std::as_const(devices)) {
        if (device->is_started()) {
            known.insert(device->get_serial_number().toStdString());
        }
    }
    std::set<std::string> newly_seen;
    usb::for_each_device(
        context, usb::vendor_ids, known, false,
        [this, &newly_seen](std::uint8_t, std::uint8_t, std::uint8_t, const std::vector<std::uint8_t>&, std::uint16_t,
                            std::uint16_t, const std::string& manufacturer, const std::string& product, std::uint8_t,
                            std::uint8_t, const std::string& serial, std::shared_ptr<usb::device_handle> handle) {
            // Serial products that cannot switch speak only the serial protocol.
            if (is_vcp_product(product) && !has_vcp_support(product)) {
                return;
            }
            const auto key = QString::fromStdString(serial);
            auto it = devices.find(key);
            // scan never erases entries: a device that goes away keeps its object, and the filter
            // below keeps it out of the list through is_unavailable.
            if (it == devices.end()) {
                newly_seen.insert(serial);
                // No QObject parent: the shared pointers are the only owners.
                QSharedPointer<usb_device> device(new usb_device(context, timeout, polling_interval, key,
                                                                 QString::fromStdString(product),
                                                                 QString::fromStdString(manufacturer)));
                it = devices.insert(key, device);
            }
            // A failed start only logs; the serial stays out of the known set on the next scan, so
            // it is offered again.
            if (!(*it)->is_started() && !(*it)->start(std::move(handle))) {
                OSTREL_WARN("unable to start device: {}", serial);
            }
        });
    if (!newly_seen.empty()) {
        OSTREL_INFO("newly seen USB serial numbers({})", newly_seen);
    }
    QList<QSharedPointer<usb_device>> list;
    std::set<std::string> serials;
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        if (!it.value()->is_unavailable()) {
            list.append(it.value());
            serials.insert(it.key().toStdString());
        }
    }
    // Compared as sorted sets, so {B, A} after {A, B} emits nothing. A device whose state changes
    // while its serial stays in the set also emits nothing.
    if (serials != available_serials) {
        OSTREL_INFO("currently seen USB serial numbers({})", serials);
        available_serials = std::move(serials);
        emit usb_devices_changed(list);
    }
}

} // namespace ostrel::protocol::switcher
