#pragma once

// The host side of one device in virtual-COM-port mode: opens the port at
// 9600 8N1, asks the device for its information, reads and checks its lines,
// and writes the commands that switch it back to USB.
//
// No thread of its own: every operation, completion and callback runs on the
// thread that runs the given io_context, inside run_io_tick. The context
// must outlive the client. Destroying the client closes the port; completions
// still queued for it afterwards do nothing, so the owner may destroy it
// between two ticks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/protocol/vcp/line.hpp"

namespace asio {
class io_context;
}

namespace ostrel::protocol::vcp {

// One I/O tick: restarts the context and runs completions until none is left
// or the deadline passes; returns how many ran. A context that ran out of
// work stays stopped until restarted, so a tick that skipped the restart
// would never see the clients' reads again.
std::size_t run_io_tick(asio::io_context& io, std::chrono::steady_clock::time_point deadline);

class client {
public:
    using callback_t = std::function<void()>;
    using line_callback_t = std::function<void(const vcp_line&)>;

    // port: the device path, "/dev/ttyACM0".
    client(asio::io_context& io, const std::string& port);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Opens and configures the port, writes "INFO" and starts reading. False
    // when already started or when the port cannot be opened (the unavailable
    // callback has then run).
    bool start();
    // The port is open and at least one line passed the check since start.
    bool is_ready() const;
    // The port is open and being read.
    bool is_started() const;
    const std::string& get_port() const;

    // Meant for a ready client; a write on a closed port fails and reports unavailable.
    void send_protocol_usb_command();
    void send_reset_command();

    // Set once, before start. An empty callback is refused and the stored one kept.
    // ready: once per start, after the first batch of lines holding a good one.
    void set_ready_callback(callback_t callback);
    // Opening, reading or writing failed (unplug included); the port is closed.
    void set_unavailable_callback(callback_t callback);
    void set_protocol_usb_command_sent_callback(callback_t callback);
    void set_reset_command_sent_callback(callback_t callback);
    // Parsed "I" lines, only while started and synchronized.
    void set_info_received_callback(line_callback_t callback);
    // Parsed "D" lines.
    void set_data_received_callback(line_callback_t callback);
    // Parsed "C" lines.
    void set_calibrated_received_callback(line_callback_t callback);

    // Defined in the source only.
    struct state;

private:
    // Owned by the client alone; completions hold a weak reference, so the
    // ones that outlive the client find it gone.
    std::shared_ptr<state> self;
};

} // namespace ostrel::protocol::vcp
