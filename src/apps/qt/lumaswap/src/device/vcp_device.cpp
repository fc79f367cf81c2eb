/*
 * Wraps one serial-port client for a device in VCP mode. The constructor creates the client on the
 * shared I/O context and wires its callbacks to the device's flags and product name. Toggling to
 * USB sends the protocol command, and the device's "Protocol set" reply triggers the reset. close
 * swaps in a fresh client, which drops the old port and its callbacks, and clears started.
 */
#include "ostrel/protocol/switcher/vcp_device.hpp"

#include <asio/io_context.hpp>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/vcp/client.hpp"

namespace ostrel::protocol::switcher {

namespace vcp = ostrel::protocol::vcp;

vcp_device::vcp_device(const QString& port_name, std::shared_ptr<asio::io_context> io_, QObject* parent)
    : device_flags(false, parent),
      port_name(port_name),
      io(std::move(io_)),
      client(std::make_unique<vcp::client>(*io, port_name.toStdString())) {
    client->set_ready_callback([this] { set_ready(true); });
    // Losing the port clears started, so the next start call opens the port again instead of
    // returning early.
    client->set_unavailable_callback([this] {
        set_unavailable(true);
        started = false;
    });
    client->set_protocol_usb_command_sent_callback([] { OSTREL_INFO("protocol usb command sent"); });
    client->set_reset_command_sent_callback([] { OSTREL_INFO("reset command sent"); });
    client->set_info_received_callback([this](const vcp::vcp_line& line) {
        // Any "Protocol set" resets the device: it only says so once it has
        // been told to change its protocol.
        if (line.message == "Protocol set") {
            OSTREL_INFO("protocol set received: resetting device");
            client->send_reset_command();
        }
    });
    // Both data lines and calibrated lines carry the product id, and each one refreshes the
    // product name.
    client->set_data_received_callback(
        [this](const vcp::vcp_line& line) { set_product_name(QString::fromStdString(line.product_id)); });
    client->set_calibrated_received_callback(
        [this](const vcp::vcp_line& line) { set_product_name(QString::fromStdString(line.product_id)); });
}

vcp_device::~vcp_device() = default;

bool vcp_device::start() {
    // A device that is already running counts as a success, and a repeat call leaves the open port
    // alone.
    if (started) {
        return true;
    }
    // The product name is cleared so that a stale name is not shown until the device reports
    // again.
    set_product_name(QString());
    reset_flags(false);
    if (client->start()) {
        started = true;
        return true;
    }
    OSTREL_WARN("failed to start client on port({})", port_name.toStdString());
    return false;
}

void vcp_device::close() {
    // A fresh client holds no port; its callbacks are not needed any more.
    client = std::make_unique<vcp::client>(*io, port_name.toStdString());
    started = false;
}

void vcp_device::toggle_to_usb() {
    const auto port = port_name.toStdString();
    // Refuses unless the client has started and is ready and no toggle is in flight; each refusal
    // only logs.
    if (!client->is_started()) {
        OSTREL_WARN("toggle vcp to usb for client({}) not started", port);
        return;
    }
    if (!client->is_ready()) {
        OSTREL_WARN("toggle vcp to usb for client({}) not ready", port);
        return;
    }
    if (is_toggle_in_progress()) {
        OSTREL_WARN("toggle vcp to usb for client({}) already in progress", port);
        return;
    }
    set_toggle_in_progress(true);
    client->send_protocol_usb_command();
}

void vcp_device::set_serial_number(const QString& value) {
    assign_and_notify(this, serial_number, value, &vcp_device::serial_number_changed);
}

void vcp_device::set_product_name(const QString& value) {
    assign_and_notify(this, product_name, value, &vcp_device::product_name_changed);
}

} // namespace ostrel::protocol::switcher
