#pragma once

// Finds the supported devices attached over USB, keeps one usb_device per
// serial number and drives the libusb context's passes. Created on the GUI
// thread, loaded there before its thread runs; everything after load runs on
// the USB worker thread.

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "ostrel/protocol/switcher/lifecycle.hpp"
#include "ostrel/protocol/switcher/usb_device.hpp"

namespace ostrel::protocol::switcher {

class usb_manager : public QObject {
    Q_OBJECT
public:
    explicit usb_manager(QObject* parent = nullptr);
    ~usb_manager() override;

    bool load(std::chrono::milliseconds detection_interval, std::chrono::milliseconds interval,
              std::chrono::milliseconds duration, std::chrono::milliseconds timeout,
              std::chrono::milliseconds polling_interval);

    // At the end of the USB worker thread: stops every device and lets the
    // requests in flight finish, so that the objects can go from any thread.
    void release();

signals:
    void process_events();
    void usb_devices_changed(QList<QSharedPointer<ostrel::protocol::switcher::usb_device>> devices);

public slots:
    void start();
    void stop();
    void on_process_events();
    void on_toggle_to_vcp(QString serial_number);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void scan();

    std::shared_ptr<ostrel::protocol::usb::context> context;
    // Set by load, before the thread runs.
    std::chrono::milliseconds detection_interval{0};
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds duration{0};
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds polling_interval{0};
    // Loaded before the thread runs; started on the USB worker thread.
    lifecycle state;
    // USB worker thread only.
    int process_timer_id = 0;
    int scan_timer_id = 0;
    QMap<QString, QSharedPointer<usb_device>> devices;
    std::set<std::string> available_serials;
};

} // namespace ostrel::protocol::switcher
