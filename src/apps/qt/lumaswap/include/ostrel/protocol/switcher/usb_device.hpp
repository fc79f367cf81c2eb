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

#include "ostrel/protocol/switcher/shared_state.hpp"

namespace ostrel::protocol::usb {
class client;
class context;
class device_handle;
} // namespace ostrel::protocol::usb

namespace ostrel::protocol::switcher {

class usb_device : public QObject, public QEnableSharedFromThis<usb_device> {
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
    bool is_unavailable() const { return unavailable.get(); }
    bool is_ready() const { return ready.get(); }
    bool is_toggle_in_progress() const { return toggle_in_progress.get(); }
    bool is_toggle_finished() const { return toggle_finished.get(); }

signals:
    void unavailable_changed(bool unavailable);
    void serial_number_changed(QString serial_number);
    void ready_changed(bool ready);
    void toggle_in_progress_changed(bool in_progress);
    void toggle_finished_changed(bool finished);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void init_callbacks();
    void kill_poll_timer();
    void set_unavailable(bool value);
    void set_ready(bool value);
    void set_toggle_in_progress(bool value);
    void set_toggle_finished(bool value);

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

    // Written on the USB worker thread, read by device views.
    shared_state<bool> unavailable{true};
    shared_state<bool> ready{false};
    shared_state<bool> toggle_in_progress{false};
    shared_state<bool> toggle_finished{false};

    std::shared_ptr<ostrel::protocol::usb::client> client;
};

} // namespace ostrel::protocol::switcher
