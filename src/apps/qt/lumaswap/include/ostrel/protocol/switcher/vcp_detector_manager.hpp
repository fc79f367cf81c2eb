#pragma once

// Watches the serial ports of the supported vendors and announces the list of
// (port name, serial number) whenever it changes. Created on the GUI thread,
// loaded there before its thread runs; everything after load runs on the
// serial worker thread.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>

#include "ostrel/protocol/switcher/lifecycle.hpp"

namespace ostrel::protocol::switcher {

class vcp_detector_manager : public QObject {
    Q_OBJECT
public:
    explicit vcp_detector_manager(QObject* parent = nullptr);
    ~vcp_detector_manager() override;

    bool load(std::chrono::milliseconds detection_interval);
    // Where the port listing looks and where the port nodes are; tests point
    // them at a miniature tree and a folder of links to pseudo-terminals. Set before start.
    void set_roots(std::filesystem::path sysfs, std::filesystem::path devices) {
        sysfs_root = std::move(sysfs);
        device_root = std::move(devices);
    }

signals:
    void detected_vcp_devices_changed(QList<std::pair<QString, QString>> detected_vcp_devices);

public slots:
    void start();
    void stop();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // Set before the thread runs.
    std::chrono::milliseconds detection_interval{0};
    std::filesystem::path sysfs_root{"/sys"};
    std::filesystem::path device_root{"/dev"};
    // Loaded before the thread runs; started on the serial worker thread.
    lifecycle state;
    // Serial worker thread only.
    int timer_id = 0;
    std::vector<std::pair<std::string, std::string>> last_ports;
};

} // namespace ostrel::protocol::switcher
