#pragma once

// One device attached in USB mode. Lives on the USB worker thread: the USB
// manager creates it and calls start, stop and toggle_to_vcp there, its poll
// timer fires there and its client's callbacks run there inside the context's
// passes. The getters may be read from any thread (a device view copies them).

#include <chrono>
#include <memory>

#include <QEnableSharedFromThis>
#include <QObject>
#include <QString>

#include "ostrel/protocol/switcher/device_flags.hpp"

namespace ostrel::protocol::usb {
class client;
class context;
class device_handle;
} // namespace ostrel::protocol::usb

namespace ostrel::protocol::switcher {

class usb_device : public device_flags, public QEnableSharedFromThis<usb_device> {
    Q_OBJECT
public:
    usb_device(std::shared_ptr<ostrel::protocol::usb::context> context, std::chrono::milliseconds timeout,
               std::chrono::milliseconds polling_interval, const QString& serial_number, const QString& product_name,
               const QString& manufacturer, QObject* parent = nullptr);
    ~usb_device() override;

    bool start(std::shared_ptr<ostrel::protocol::usb::device_handle> handle);
    void stop();
    void toggle_to_vcp();

    const QString& get_serial_number() const { return serial_number; }
    const QString& get_product_name() const { return product_name; }
    bool get_has_vcp_support() const { return has_vcp_support; }
    bool is_started() const { return started; }

signals:
    void serial_number_changed(QString serial_number);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void init_callbacks();
    void kill_poll_timer();

    // Fixed at construction.
    const QString serial_number;
    const QString product_name;
    const QString manufacturer;
    const std::chrono::milliseconds polling_interval;
    const bool has_vcp_support;

    // USB worker thread only.
    bool callbacks_initialized = false;
    bool started = false;
    int poll_timer_id = 0;

    std::shared_ptr<ostrel::protocol::usb::client> client;
};

} // namespace ostrel::protocol::switcher
