#pragma once

// Keeps one vcp_device per detected serial port, (re)starts the devices and
// runs the one I/O context that carries all their serial I/O, inside its tick.
// Created on the GUI thread, loaded there before its thread runs; everything
// after load runs on the serial worker thread.

#include <chrono>
#include <memory>
#include <utility>

#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "ostrel/protocol/switcher/lifecycle.hpp"
#include "ostrel/protocol/switcher/vcp_device.hpp"

namespace ostrel::protocol::switcher {

class vcp_manager : public QObject {
    Q_OBJECT
public:
    explicit vcp_manager(QObject* parent = nullptr);
    ~vcp_manager() override;

    bool load(std::chrono::milliseconds interval, std::chrono::milliseconds duration,
              std::chrono::milliseconds failed_retry_delay);

    // At the end of the serial worker thread: closes every port and drains
    // their completions, so that the objects can go from any thread.
    void release();

signals:
    void run_io();
    void vcp_devices_changed(QList<QSharedPointer<ostrel::protocol::switcher::vcp_device>> devices);

public slots:
    void start();
    void stop();
    void on_run_io();
    void on_detected_vcp_devices_changed(QList<std::pair<QString, QString>> detected_vcp_devices);
    void on_toggle_to_usb(QString port);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // Set by load, before the thread runs.
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds duration{0};
    std::chrono::milliseconds failed_retry_delay{0};
    // Loaded before the thread runs; started on the serial worker thread.
    lifecycle state;
    // Serial worker thread only.
    int io_timer_id = 0;
    std::shared_ptr<asio::io_context> io;
    QMap<QString, bool> seen;
    QMap<QString, QSharedPointer<vcp_device>> devices;
    // A port not in here has not failed yet: it is started at once.
    QMap<QString, std::chrono::steady_clock::time_point> last_failure;
    QList<QSharedPointer<vcp_device>> emitted;
};

} // namespace ostrel::protocol::switcher
