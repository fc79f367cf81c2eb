#pragma once

// One device on a serial port in VCP mode. Lives on the serial worker thread:
// the VCP manager creates it and calls start, set_serial_number and
// toggle_to_usb there, and the client's callbacks run there inside the
// manager's I/O ticks. The getters may be read from any thread.

#include <memory>

#include <QObject>
#include <QString>

#include "ostrel/protocol/switcher/shared_state.hpp"

namespace asio {
class io_context;
}
namespace ostrel::protocol::vcp {
class client;
}

namespace ostrel::protocol::switcher {

class vcp_device : public QObject {
    Q_OBJECT
public:
    // The device shares the manager's I/O context, so that its port never
    // outlives the context whichever owner lets go last.
    vcp_device(const QString& port_name, std::shared_ptr<asio::io_context> io, QObject* parent = nullptr);
    ~vcp_device() override;

    bool start();
    void toggle_to_usb();
    void set_serial_number(const QString& serial);
    // Closes the port (used once the serial worker thread ends).
    void close();

    const QString& get_port_name() const { return port_name; }
    QString get_serial_number() const { return serial_number.get(); }
    QString get_product_name() const { return product_name.get(); }
    bool is_started() const { return started; }
    bool is_unavailable() const { return unavailable.get(); }
    bool is_ready() const { return ready.get(); }
    bool is_toggle_in_progress() const { return toggle_in_progress.get(); }
    bool is_toggle_finished() const { return toggle_finished.get(); }

signals:
    void unavailable_changed(bool unavailable);
    void product_name_changed(QString product_name);
    void serial_number_changed(QString serial_number);
    void ready_changed(bool ready);
    void toggle_in_progress_changed(bool in_progress);
    void toggle_finished_changed(bool finished);

private:
    void set_product_name(const QString& value);
    void set_unavailable(bool value);
    void set_ready(bool value);
    void set_toggle_in_progress(bool value);
    void set_toggle_finished(bool value);

    const QString port_name;
    // Written on the serial worker thread, read by the model and device views.
    shared_state<QString> serial_number;
    shared_state<QString> product_name;
    // Serial worker thread only.
    bool started = false;
    shared_state<bool> unavailable{false};
    shared_state<bool> ready{false};
    shared_state<bool> toggle_in_progress{false};
    shared_state<bool> toggle_finished{false};

    // Declared before the client, so the client closes its port while the context lives.
    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<ostrel::protocol::vcp::client> client;
};

} // namespace ostrel::protocol::switcher
