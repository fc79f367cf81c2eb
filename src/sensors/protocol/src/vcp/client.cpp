/*
 * Runs a line-based serial client on an asio serial port at 9600 baud, 8N1, driven by whoever
 * calls run_io_tick on the shared io_context. client keeps everything in one shared state; pending
 * reads and writes hold only a weak_ptr plus the session number of the start that issued them, so
 * completions after destruction or a restart do nothing. start opens and configures the port,
 * sends the info command and begins reading. on_read splits the bytes into lines, checks them,
 * marks the client synchronized on the first good line, dispatches by header, fires the ready
 * callback once per start and re-arms the read. Any read or write error closes the port and runs
 * the unavailable callback.
 */
#include "ostrel/protocol/vcp/client.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>
#include <asio/write.hpp>

#include "ostrel/common/log.hpp"

namespace ostrel::protocol::vcp {

namespace {

// At 9600 baud a device sends under a kilobyte a second.
constexpr std::size_t read_chunk_size = 512;
using read_chunk = std::array<char, read_chunk_size>;

} // namespace

std::size_t run_io_tick(asio::io_context& io, std::chrono::steady_clock::time_point deadline) {
    // restart is needed because an io_context that ran out of work stays stopped. The loop then
    // runs handlers one at a time until none is ready or the deadline passes, and returns how many
    // ran.
    io.restart();
    std::size_t ran = 0;
    while (io.run_one_until(deadline) != 0) {
        ++ran;
    }
    return ran;
}

struct client::state {
    state(asio::io_context& io, const std::string& name) : port_name(name), port(io) {}

    const std::string port_name;
    asio::serial_port port;
    bool started = false;
    bool synchronized = false;
    bool ready_notified = false;
    // Set when the client is destroyed; completions still queued then end quietly.
    bool detached = false;
    // Counts starts, so that a completion of an earlier opening of the port
    // cannot close or re-read the current one.
    std::uint64_t session = 0;
    vcp_line last_info;
    vcp_line last_data;
    vcp_line last_calibration;
    // One per client: a line may arrive in several reads.
    line_buffer lines;
    // Shared with the pending read, which may outlive the state.
    std::shared_ptr<read_chunk> chunk = std::make_shared<read_chunk>();

    callback_t ready_callback;
    callback_t unavailable_callback;
    callback_t protocol_usb_command_sent_callback;
    callback_t reset_command_sent_callback;
    line_callback_t info_received_callback;
    line_callback_t data_received_callback;
    line_callback_t calibrated_received_callback;

    // Whether a completion of the given session may go on after running a callback.
    bool current(std::uint64_t of_session) const { return !detached && session == of_session; }
};

namespace {

using state_ptr = std::shared_ptr<client::state>;

void run(const client::callback_t& callback) {
    if (callback) {
        callback();
    }
}

void run(const client::line_callback_t& callback, const vcp_line& line) {
    if (callback) {
        callback(line);
    }
}

// Clears everything one start built up, including partial lines, so a new start begins
// unsynchronized.
void reset_lines(client::state& s) {
    s.started = false;
    s.synchronized = false;
    s.last_info = {};
    s.last_data = {};
    s.last_calibration = {};
    s.ready_notified = false;
    s.lines.clear();
}

void close_port(client::state& s) {
    // Errors on close are ignored and the flags are cleared either way; closing also cancels any
    // pending asio operations on the port.
    asio::error_code ignored;
    s.port.close(ignored);
    s.started = false;
    s.synchronized = false;
}

// The port is closed before the owner hears of it, so that the owner may
// start the client again from inside the callback.
void fail(client::state& s) {
    close_port(s);
    run(s.unavailable_callback);
}

void write(const state_ptr& s, std::string_view command, client::callback_t client::state::*on_sent);

void process_line(client::state& s, const std::string& line) {
    const char type = line.front();
    if (!is_valid_header(type)) {
        OSTREL_WARN("invalid header({})", type);
        return;
    }
    if (type == 'I') {
        OSTREL_INFO("process info: {}", line);
        // Info lines reach the callback only once the client is started and synchronized; data and
        // calibration lines reach it whenever they parse.
        if (s.last_info.parse(line) && s.started && s.synchronized) {
            run(s.info_received_callback, s.last_info);
        }
    } else if (type == 'D') {
        OSTREL_INFO("process data: {}", line);
        if (s.last_data.parse(line)) {
            run(s.data_received_callback, s.last_data);
        }
    } else {
        OSTREL_INFO("process cal : {}", line);
        if (s.last_calibration.parse(line)) {
            run(s.calibrated_received_callback, s.last_calibration);
        }
    }
}

void read_lines(const state_ptr& s);

void on_read(const state_ptr& s, std::uint64_t session, const asio::error_code& error, std::string_view bytes) {
    if (error) {
        // End of file is how an unplugged device (or a closed pty master) shows.
        OSTREL_ERROR("async until read on serial port({}) triggered an error code({}) with message: {}", s->port_name,
                     error.value(), error.message());
        fail(*s);
        return;
    }
    std::vector<std::string> batch;
    // feed appends each complete line to batch and returns how many overlong lines it discarded; a
    // partial line waits in lines for the next read.
    const auto dropped = s->lines.feed(bytes, batch);
    for (std::size_t i = 0; i < dropped; ++i) {
        OSTREL_WARN("line longer than {} bytes on serial port({}): dropped", max_line_size, s->port_name);
    }
    if (!batch.empty()) {
        for (const auto& line : batch) {
            if (!check_integrity(line)) {
                OSTREL_INFO("integrity check failed for line({}): skipping...", line);
                continue;
            }
            // The first line that passes the integrity check synchronizes the client.
            if (!s->synchronized) {
                OSTREL_INFO("client on port({}) has been synchronized", s->port_name);
                s->synchronized = true;
            }
            process_line(*s, line);
            // A callback may destroy or restart the client, after which this session must not
            // touch the state.
            if (!s->current(session)) {
                return;
            }
        }
        // A batch with no good line asks for info again while the client is still unsynchronized.
        if (s->started && !s->synchronized) {
            write(s, info_command, nullptr);
        }
        // ready_notified limits the ready callback to once per start.
        if (s->started && s->synchronized && !s->ready_notified) {
            s->ready_notified = true;
            run(s->ready_callback);
            if (!s->current(session)) {
                return;
            }
        }
    }
    // A write that failed meanwhile has closed the port: reading ends with it.
    if (s->started) {
        read_lines(s);
    }
}

void read_lines(const state_ptr& s) {
    auto chunk = s->chunk;
    // The weak_ptr lets the state be destroyed while a read is pending, and the chunk copy keeps
    // the buffer alive until asio has finished with it.
    s->port.async_read_some(asio::buffer(*chunk), [weak = std::weak_ptr(s), session = s->session,
                                                   chunk](const asio::error_code& error, std::size_t size) {
        const auto s = weak.lock();
        // Completions that arrive after destruction or belong to an earlier session, including the
        // cancellation caused by closing the port, are dropped.
        if (s && s->current(session)) {
            on_read(s, session, error, std::string_view(chunk->data(), size));
        }
    });
}

void write(const state_ptr& s, std::string_view command, client::callback_t client::state::*on_sent) {
    // The commands are constants, so the buffer outlives the operation.
    asio::async_write(
        s->port, asio::buffer(command.data(), command.size()),
        [weak = std::weak_ptr(s), session = s->session, on_sent](const asio::error_code& error, std::size_t) {
            const auto s = weak.lock();
            if (!s || !s->current(session)) {
                return;
            }
            if (error) {
                OSTREL_ERROR("async write on serial port({}) triggered an error code({}) with message: {}",
                             s->port_name, error.value(), error.message());
                fail(*s);
                return;
            }
            // on_sent names a callback member of state; null means no notification.
            if (on_sent != nullptr) {
                run((*s).*on_sent);
            }
        });
}

template <typename Option>
bool apply(asio::serial_port& port, const Option& option, std::string& failure) {
    asio::error_code error;
    port.set_option(option, error);
    if (error) {
        failure = "set_option: " + error.message();
        return false;
    }
    return true;
}

} // namespace

client::client(asio::io_context& io, const std::string& port) : self(std::make_shared<state>(io, port)) {}

client::~client() {
    // Set before closing, so completions still queued see current() false even while a handler
    // holds the state.
    self->detached = true;
    close_port(*self);
}

bool client::start() {
    auto& s = *self;
    // A second start while running is refused; after a failure, start may be called again.
    if (s.started) {
        OSTREL_WARN("start called when client is already started on serial port({}): skipping...", s.port_name);
        return false;
    }
    reset_lines(s);
    // The new session number makes completions from the previous opening ignore themselves.
    ++s.session;

    using asio::serial_port_base;
    asio::error_code error;
    std::string failure;
    s.port.open(s.port_name, error);
    if (error) {
        failure = "open: " + error.message();
    }
    const bool configured = !error && apply(s.port, serial_port_base::baud_rate(9600), failure) &&
                            apply(s.port, serial_port_base::character_size(8), failure) &&
                            apply(s.port, serial_port_base::flow_control(serial_port_base::flow_control::none),
                                  failure) &&
                            apply(s.port, serial_port_base::parity(serial_port_base::parity::none), failure) &&
                            apply(s.port, serial_port_base::stop_bits(serial_port_base::stop_bits::one), failure);
    if (!configured) {
        OSTREL_ERROR("unable to open device serial port ({}) with error: ({})", s.port_name, failure);
        // On failure the unavailable callback runs inside start, before start returns false.
        fail(s);
        return false;
    }

    OSTREL_INFO("client on serial port({}) started", s.port_name);
    s.started = true;
    // The info command is sent before the first read is queued; ready follows once a line passes
    // the integrity check.
    write(self, info_command, nullptr);
    read_lines(self);
    return true;
}

bool client::is_ready() const { return self->started && self->synchronized; }

bool client::is_started() const { return self->started; }

const std::string& client::get_port() const { return self->port_name; }

void client::send_protocol_usb_command() {
    write(self, protocol_usb_command, &state::protocol_usb_command_sent_callback);
}

void client::send_reset_command() { write(self, reset_command, &state::reset_command_sent_callback); }

// Each setter refuses a null callback with a warning and keeps the callback already set.
#define OSTREL_VCP_CLIENT_SETTER(name, type, text)                               \
    void client::set_##name(type callback) {                                     \
        if (!callback) {                                                         \
            OSTREL_WARN("unable to set " text " callback: callback is nullptr"); \
            return;                                                              \
        }                                                                        \
        self->name = std::move(callback);                                        \
    }

OSTREL_VCP_CLIENT_SETTER(ready_callback, callback_t, "ready")
OSTREL_VCP_CLIENT_SETTER(unavailable_callback, callback_t, "unavailable")
OSTREL_VCP_CLIENT_SETTER(protocol_usb_command_sent_callback, callback_t, "protocol usb command sent")
OSTREL_VCP_CLIENT_SETTER(reset_command_sent_callback, callback_t, "reset command sent")
OSTREL_VCP_CLIENT_SETTER(info_received_callback, line_callback_t, "info received")
OSTREL_VCP_CLIENT_SETTER(data_received_callback, line_callback_t, "data received")
OSTREL_VCP_CLIENT_SETTER(calibrated_received_callback, line_callback_t, "calibrated received")

#undef OSTREL_VCP_CLIENT_SETTER

} // namespace ostrel::protocol::vcp
