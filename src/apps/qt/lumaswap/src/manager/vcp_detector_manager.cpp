/*
 * Polls the serial ports of the listed USB vendors on a timer and reports the port and serial
 * pairs whenever the list differs from the last one. load checks and stores the interval, start
 * runs one precise timer, and stop kills it. Each tick lists ports under sysfs_root, moves the
 * port paths under device_root when that is not /dev, and emits only on a change.
 */
#include "ostrel/protocol/switcher/vcp_detector_manager.hpp"

#include <QTimerEvent>
#include <fmt/chrono.h>
#include <fmt/ranges.h>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/serial/ports.hpp"
#include "ostrel/protocol/usb_ids.hpp"

namespace ostrel::protocol::switcher {

vcp_detector_manager::vcp_detector_manager(QObject* parent) : QObject(parent) {}

vcp_detector_manager::~vcp_detector_manager() = default;

bool vcp_detector_manager::load(std::chrono::milliseconds interval) {
    if (!state.may_load({{"interval", interval}})) {
        return false;
    }
    detection_interval = interval;
    state.loaded = true;
    OSTREL_INFO("detection manager loaded");
    return true;
}

void vcp_detector_manager::start() {
    if (!state.may_start()) {
        return;
    }
    const int id = startTimer(detection_interval, Qt::PreciseTimer);
    if (id <= 0) {
        OSTREL_WARN("unable to start timer with interval({}): invalid id", detection_interval);
        return;
    }
    timer_id = id;
    state.started = true;
    OSTREL_INFO("detector manager started");
}

void vcp_detector_manager::stop() {
    if (!state.started) {
        return;
    }
    killTimer(timer_id);
    timer_id = 0;
    OSTREL_INFO("detector manager stopped");
}

void vcp_detector_manager::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_id) {
        return;
    }
    auto ports = ostrel::protocol::serial::list_ports(ostrel::protocol::usb::vendor_id_strings, {}, true, sysfs_root);
    // Only the file name is kept: with device_root /tmp/dev, /dev/ttyACM0 becomes
    // /tmp/dev/ttyACM0.
    if (device_root != "/dev") {
        for (auto& port : ports) {
            port.first = (device_root / std::filesystem::path(port.first).filename()).string();
        }
    }
    // Compared after the rewrite, so both lists carry the same root.
    if (ports == last_ports) {
        return;
    }
    OSTREL_INFO("serial ports detected({})", ports);
    last_ports = std::move(ports);
    QList<std::pair<QString, QString>> detected;
    for (const auto& [port, serial] : last_ports) {
        detected.append({QString::fromStdString(port), QString::fromStdString(serial)});
    }
    emit detected_vcp_devices_changed(detected);
}

} // namespace ostrel::protocol::switcher
