#pragma once

// One device on a serial port in VCP mode. Lives on the serial worker thread:
// the VCP manager creates it and calls start, set_serial_number and
// toggle_to_usb there, and the client's callbacks run there inside the
// manager's I/O ticks. The getters may be read from any thread.

#include <memory>

#include <QObject>
#include <QString>

#include "ostrel/protocol/switcher/device_flags.hpp"
#include "ostrel/protocol/switcher/shared_state.hpp"

namespace asio {
class io_context;
}
namespace ostrel::protocol::vcp {
class client;
}

namespace ostrel::protocol::switcher {

class vcp_device : public device_flags {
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

signals:
    void product_name_changed(QString product_name);
    void serial_number_changed(QString serial_number);

private:
    void set_product_name(const QString& value);

    const QString port_name;
    // Written on the serial worker thread, read by the model and device views.
    shared_state<QString> serial_number;
    shared_state<QString> product_name;
    // Serial worker thread only.
    bool started = false;

    // Declared before the client, so the client closes its port while the context lives.
    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<ostrel::protocol::vcp::client> client;
};

} // namespace ostrel::protocol::switcher
