/*
 * Keeps one vcp_device per detected serial port, all of them sharing one asio io_context, and
 * drives that context from a Qt timer. Detection results mark which ports are seen. Each tick
 * tries to start every seen device, retrying a failed one only after failed_retry_delay, and emits
 * vcp_devices_changed when the list of seen devices changes. It then emits run_io, which the
 * direct connection turns into one run of the io_context bounded by duration.
 */
#include "ostrel/protocol/switcher/vcp_manager.hpp"

#include <QTimerEvent>
#include <asio/io_context.hpp>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/vcp/client.hpp"

namespace ostrel::protocol::switcher {

using namespace std::chrono_literals;

// The io_context lives as long as the manager, across start and stop, so every device created
// later gets the same one.
vcp_manager::vcp_manager(QObject* parent) : QObject(parent), io(std::make_shared<asio::io_context>()) {}

vcp_manager::~vcp_manager() = default;

bool vcp_manager::load(std::chrono::milliseconds interval_, std::chrono::milliseconds duration_,
                       std::chrono::milliseconds failed_retry_delay_) {
    if (!state.may_load({{"interval", interval_}})) {
        return false;
    }
    interval = interval_;
    duration = duration_;
    failed_retry_delay = failed_retry_delay_;
    state.loaded = true;
    OSTREL_INFO("vcp manager loaded");
    return true;
}

void vcp_manager::start() {
    if (!state.may_start()) {
        return;
    }
    const int id = startTimer(interval, Qt::PreciseTimer);
    if (id <= 0) {
        OSTREL_WARN("unable to start timer: invalid id");
        return;
    }
    io_timer_id = id;
    // DirectConnection: the io run happens inside timerEvent, right after the device list is
    // emitted.
    connect(this, &vcp_manager::run_io, this, &vcp_manager::on_run_io, Qt::DirectConnection);
    state.started = true;
    OSTREL_INFO("vcp manager started");
}

void vcp_manager::stop() {
    if (!state.started) {
        return;
    }
    killTimer(io_timer_id);
    io_timer_id = 0;
    disconnect(this, &vcp_manager::run_io, this, &vcp_manager::on_run_io);
    OSTREL_INFO("vcp manager stopped");
}

// Closes every port and then gives the io_context up to 100 ms, so the completions of the closed
// ports run while it still exists.
void vcp_manager::release() {
    for (const auto& device : std::as_const(devices)) {
        device->close();
    }
    // Completions of the closed ports run now and find their clients gone.
    ostrel::protocol::vcp::run_io_tick(*io, std::chrono::steady_clock::now() + 100ms);
}

void vcp_manager::on_run_io() { ostrel::protocol::vcp::run_io_tick(*io, std::chrono::steady_clock::now() + duration); }

void vcp_manager::on_detected_vcp_devices_changed(QList<std::pair<QString, QString>> detected_vcp_devices) {
    // Ports missing from the new detection keep their device but are marked unseen, so the next
    // tick leaves them out; a port that comes back reuses its device and takes the serial now
    // reported.
    for (auto& listed : seen) {
        listed = false;
    }
    for (const auto& [port, serial] : detected_vcp_devices) {
        auto it = devices.find(port);
        if (it == devices.end()) {
            // No QObject parent: the shared pointers are the only owners.
            it = devices.insert(port, QSharedPointer<vcp_device>(new vcp_device(port, io)));
        }
        (*it)->set_serial_number(serial);
        seen[port] = true;
    }
}

void vcp_manager::on_toggle_to_usb(QString port) {
    const auto it = devices.constFind(port);
    if (it == devices.constEnd()) {
        OSTREL_WARN("no client found for port({})", port.toStdString());
        return;
    }
    (*it)->toggle_to_usb();
}

void vcp_manager::timerEvent(QTimerEvent* event) {
    if (event->timerId() != io_timer_id) {
        return;
    }
    QList<QSharedPointer<vcp_device>> list;
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        if (!seen.value(it.key())) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // A port with no recorded failure compares against a default-constructed time point.
        // Example: with a 5 s delay, a start failing at time t is not tried again until more than
        // 5 s after t.
        if (now - last_failure.value(it.key()) > failed_retry_delay && !it.value()->start()) {
            last_failure[it.key()] = now;
        }
        list.append(it.value());
    }
    // QList compares the shared pointers, so the signal fires when a device is added or dropped or
    // the order changes, not when a device's own state changes.
    if (list != emitted) {
        emitted = list;
        emit vcp_devices_changed(emitted);
    }
    emit run_io();
}

} // namespace ostrel::protocol::switcher
