/*
 * Implements the hub connection declared in the header. start finds endpoints, either from an IP
 * literal at once or from a blocking lookup on a helper thread, then connects with asio;
 * on_connected marks the client connected, runs the connect callback and starts the read loop, in
 * which response_reader sizes each read and handle dispatches every finished message to its
 * callback. Requests go through write, which tries a non-blocking write first and hands any rest
 * to async_write_some, watched by the stall timer. Each completion captures `generation`, and stop
 * bumps it, so a completion from before a stop does nothing to the next attempt.
 */
#include "ostrel/varnholt/tcp/client.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>

#include "ostrel/common/detached_call.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/varnholt/utils.hpp"

namespace ostrel::varnholt::tcp {

namespace {

// The serial for a trace line; the reader has already reported an empty one.
std::string serial_text(const fixed_serial& field) {
    return common::string::remove_nul(std::string(field.begin(), field.end()));
}

// Copies the record's bytes as they lie in memory, with no byte swapping, so callers must already
// hold wire order (send_hello swaps first); the static_assert confines this to types whose raw
// bytes may be copied.
template <typename Record>
void append_bytes(std::vector<std::uint8_t>& out, const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    const auto* first = reinterpret_cast<const std::uint8_t*>(&record);
    out.insert(out.end(), first, first + sizeof record);
}

// An empty std::function is skipped, so an event with no registered callback is dropped silently;
// arguments are passed on as const references.
template <typename Callback, typename... Args>
void invoke(const Callback& callback, const Args&... args) {
    if (callback) {
        callback(args...);
    }
}

// The callback is moved in only when it is non-empty, so a failed set keeps the previous callback
// working.
template <typename Callback>
void replace_callback(Callback& stored, Callback&& given, const std::string& endpoint_name, const char* name) {
    if (!given) {
        OSTREL_WARN("tcp client({}): {} callback is nullptr", endpoint_name, name);
        return;
    }
    stored = std::move(given);
}

// Used as the socket send-buffer size in on_connected, far below the 64 KiB queue default.
constexpr int send_buffer_bytes = 16 * 1024;

// Merges the lambdas in handle into one visitor for std::visit; the deduction guide lets the brace
// initialiser deduce Ts.
template <typename... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

} // namespace

client::client(asio::any_io_executor executor, const std::string& host, std::uint16_t port)
    : socket(executor),
      lookup_timer(executor),
      stall_timer(executor),
      host(host),
      port(port),
      endpoint_name(host + ":" + std::to_string(port)) {}

client::~client() { stop(); }

// For a literal host it holds one endpoint and no error; for a name, whatever the resolver gave.
struct client::lookup_result {
    asio::error_code error;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

void client::start() {
    // The new attempt closes the socket anyway; ending the connection first
    // reports it the usual way and keeps the old read from touching the new one.
    if (state == connected) {
        stop();
    }
    // A literal address needs no lookup: a detached_call already marked done sends it down the
    // same completion path as a resolved name.
    std::shared_ptr<common::detached_call<lookup_result>> lookup;
    asio::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        lookup = std::make_shared<common::detached_call<lookup_result>>();
        lookup->result.endpoints.emplace_back(literal, port);
        lookup->done = true;
    } else {
        // The lambda captures copies of host and port, and the resolver gets a private io_context,
        // so the blocking resolve on the helper thread touches nothing of the client; with the
        // error_code overload a failure lands in found.error and yields an empty range.
        lookup = common::start_detached<lookup_result>([host = host, service = std::to_string(port)] {
            asio::io_context private_context;
            asio::ip::tcp::resolver resolver(private_context);
            lookup_result found;
            for (const auto& entry : resolver.resolve(host, service, found.error)) {
                found.endpoints.push_back(entry.endpoint());
            }
            return found;
        });
    }
    // Held weakly while the lookup runs, so that a client let go meanwhile is
    // freed at once rather than when a slow name server answers.
    common::await_detached(
        std::shared_ptr<asio::steady_timer>(shared_from_this(), &lookup_timer), std::move(lookup),
        [weak = weak_from_this(), attempt = generation](const asio::error_code& error, const lookup_result& found) {
            // A cancelled wait is a stop.
            if (const auto self = weak.lock()) {
                // A failed wait (a stop cancelled lookup_timer) takes precedence over the lookup's
                // own error.
                self->on_resolved(error ? error : found.error, found.endpoints, attempt);
            }
        });
}

// Even an abandoned attempt ends in the disconnect callback, so the owner hears of every attempt's
// end.
void client::on_resolved(asio::error_code error, const std::vector<asio::ip::tcp::endpoint>& endpoints,
                         std::uint64_t attempt) {
    // A stop since this attempt began abandons it, even when the lookup had finished already.
    if (!error && attempt != generation) {
        error = asio::error::operation_aborted;
    }
    if (error) {
        OSTREL_WARN("tcp client({}): resolve failed: {}", endpoint_name, error.message());
        invoke(disconnect_callback);
        return;
    }
    // Tries the endpoints in order until one accepts; the captured shared_ptr keeps the client
    // alive until the handler runs.
    asio::async_connect(socket, endpoints,
                        [this, self = shared_from_this(), attempt](const asio::error_code& error,
                                                                   const asio::ip::tcp::endpoint& endpoint) {
                            on_connected(error, endpoint, attempt);
                        });
}

void client::on_connected(asio::error_code error, const asio::ip::tcp::endpoint& endpoint, std::uint64_t attempt) {
    // The same stale-attempt check as in on_resolved, since a stop may come while connecting.
    if (!error && attempt != generation) {
        error = asio::error::operation_aborted;
    }
    if (error) {
        OSTREL_WARN("tcp client({}): connect failed: {}", endpoint_name, error.message());
        invoke(disconnect_callback);
        return;
    }
    // Set before the connect callback so that requests sent from inside it are not dropped by
    // write.
    state = connected;
    // Requests are a few bytes each: a small kernel buffer bounds what a hub
    // that stops reading holds there, and lets the stall show early.
    asio::error_code local_error;
    // The error is ignored: the buffer size is a limit to ask for, and the connection works
    // without it.
    socket.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes), local_error);
    peer = endpoint.address().to_string();
    const auto local_endpoint = socket.local_endpoint(local_error);
    // A failed query leaves local empty rather than failing the connection.
    local = local_error ? std::string() : local_endpoint.address().to_string();
    OSTREL_INFO("tcp client({}): connected - asked({}) peer({}) local({})", endpoint_name, host, peer, local);
    invoke(connect_callback);
    // Armed after the callback; if the callback stopped the client, state is disconnected and
    // read_header arms nothing.
    read_header();
}

void client::stop() {
    asio::error_code ignored;
    // Closing the socket makes pending reads and writes complete with an error; the generation
    // bump below makes those completions ignore or merely log it.
    socket.close(ignored);
    lookup_timer.cancel();
    stall_timer.cancel();
    // Emptied so that queued_bytes is 0 and a later connection starts with an empty queue.
    sending.clear();
    sent = 0;
    outgoing.clear();
    writing = false;
    ++generation;
    // Only a connected client reports the disconnection, so repeated stops report it once.
    if (state != connected) {
        return;
    }
    state = disconnected;
    peer.clear();
    local.clear();
    OSTREL_INFO("tcp client({}): disconnected", endpoint_name);
    // The callback still sees this connection's device state; it goes afterwards.
    invoke(disconnect_callback);
    reader.reset();
}

void client::set_connect_callback(connect_callback_t callback) {
    replace_callback(connect_callback, std::move(callback), endpoint_name, "connect");
}
void client::set_disconnect_callback(disconnect_callback_t callback) {
    replace_callback(disconnect_callback, std::move(callback), endpoint_name, "disconnect");
}
void client::set_hello_response_callback(hello_response_callback_t callback) {
    replace_callback(hello_response_callback, std::move(callback), endpoint_name, "hello_response");
}
void client::set_list_response_callback(list_response_callback_t callback) {
    replace_callback(list_response_callback, std::move(callback), endpoint_name, "list_response");
}
void client::set_data_response_callback(data_response_callback_t callback) {
    replace_callback(data_response_callback, std::move(callback), endpoint_name, "data_response");
}
void client::set_subscribe_response_callback(subscribe_response_callback_t callback) {
    replace_callback(subscribe_response_callback, std::move(callback), endpoint_name, "subscribe_response");
}
void client::set_device_connect_callback(device_connect_callback_t callback) {
    replace_callback(device_connect_callback, std::move(callback), endpoint_name, "device_connect");
}
void client::set_device_disconnect_callback(device_disconnect_callback_t callback) {
    replace_callback(device_disconnect_callback, std::move(callback), endpoint_name, "device_disconnect");
}
void client::set_pong_callback(pong_callback_t callback) {
    replace_callback(pong_callback, std::move(callback), endpoint_name, "pong");
}

// The stall time-out is raised to at least 1 ms (0 becomes 1 ms); a byte limit of 0 refuses every
// request and drops the connection on the first one.
void client::set_write_limits(std::size_t max_queued_bytes_, std::chrono::milliseconds stall_timeout_) {
    max_queued_bytes = max_queued_bytes_;
    stall_timeout = std::max(stall_timeout_, std::chrono::milliseconds(1));
}

template <typename... Record>
void client::write(std::uint8_t code, const Record&... record) {
    if (state != connected) {
        return;
    }
    // The code byte plus each record's size; the trailing + 0 makes an empty pack give 1, as for
    // send_list.
    const std::size_t size = 1 + (sizeof(Record) + ... + 0);
    // With the 64 KiB default and 65535 bytes queued, a 1-byte request still fits (65536 is not
    // over the limit); the next one ends the connection.
    if (queued_bytes() + size > max_queued_bytes) {
        OSTREL_WARN("tcp client({}): {} bytes wait unwritten - the hub does not read: dropping the connection",
                    endpoint_name, queued_bytes());
        // The disconnect callback may drop the owner's last reference.
        const auto self = shared_from_this();
        stop();
        return;
    }
    outgoing.push_back(code);
    (append_bytes(outgoing, record), ...);
    write_next();
}

void client::write_next() {
    if (writing || outgoing.empty()) {
        return;
    }
    // Straight into the socket when it takes the bytes, as it usually does;
    // what it does not take waits for it to become writable.
    asio::error_code error;
    // In non-blocking mode write_some returns would_block instead of waiting when the kernel
    // buffer is full; count is 0 then.
    socket.non_blocking(true, error);
    const auto count = error ? 0 : socket.write_some(asio::buffer(outgoing), error);
    if (error && error != asio::error::would_block) {
        // The disconnect callback may drop the owner's last reference.
        const auto self = shared_from_this();
        on_error(error, generation);
        return;
    }
    // Drops the prefix the socket took; e.g. 9 queued and 5 taken leaves 4.
    outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<std::ptrdiff_t>(count));
    if (outgoing.empty()) {
        return;
    }
    // sending is empty whenever writing is false, so the swap leaves outgoing empty; requests
    // queued from now on wait in outgoing until the write in flight ends.
    sending.swap(outgoing);
    outgoing.clear();
    sent = 0;
    writing = true;
    arm_stall_timer();
    socket.async_write_some(asio::buffer(sending), [this, self = shared_from_this(), connection = generation](
                                                       const asio::error_code& error, std::size_t count) {
        on_written(error, count, connection);
    });
}

void client::on_written(const asio::error_code& error, std::size_t count, std::uint64_t connection) {
    // Checked first: stop has already cleared the buffers this completion would index.
    if (connection != generation) {
        return;
    }
    if (error) {
        on_error(error, connection);
        return;
    }
    // A partial write goes on from offset sent; e.g. 9 bytes with 4 taken asks for the remaining
    // 5.
    sent += count;
    if (sent < sending.size()) {
        // Progress: the stall clock starts again.
        arm_stall_timer();
        socket.async_write_some(
            asio::buffer(sending.data() + sent, sending.size() - sent),
            [this, self = shared_from_this(), connection](const asio::error_code& error, std::size_t count) {
                on_written(error, count, connection);
            });
        return;
    }
    sending.clear();
    sent = 0;
    writing = false;
    stall_timer.cancel();
    // Hands over whatever was queued while this write ran.
    write_next();
}

void client::arm_stall_timer() {
    // Re-arming cancels the earlier wait, whose handler then sees an error and returns.
    stall_timer.expires_after(stall_timeout);
    stall_timer.async_wait([this, self = shared_from_this(), connection = generation](const asio::error_code& error) {
        // A wait that outlived its write or connection does nothing.
        if (error || connection != generation || !writing) {
            return;
        }
        OSTREL_WARN("tcp client({}): no write progress for {}ms - the hub does not read: dropping the connection",
                    endpoint_name, stall_timeout.count());
        stop();
    });
}

void client::send_hello(std::uint8_t first, std::uint8_t second) {
    // Swapped to wire order here because append_bytes copies raw bytes.
    write(request_code::hello, swap_bytes(requests::hello_payload{protocol_magic, first, second}));
}

void client::send_list() { write(request_code::list); }

void client::send_subscribe(const std::string& serial) {
    write(request_code::subscribe, requests::subscribe_payload{utils::to_fixed_serial(serial)});
}

void client::send_data() { write(request_code::data); }

void client::send_ping() { write(request_code::ping); }

std::string client::peer_address() const { return peer; }

std::string client::local_address() const { return local; }

void client::read_header() {
    if (state != connected) {
        return;
    }
    // The shared_ptr in the handler keeps the buffer alive until the read completes; async_read
    // completes only when all wanted() bytes arrived or on error.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(reader.wanted());
    asio::async_read(socket, asio::buffer(*buffer),
                     [this, self = shared_from_this(), buffer, connection = generation](
                         const asio::error_code& error, std::size_t) { on_read(error, connection, *buffer); });
}

void client::on_read(const asio::error_code& error, std::uint64_t connection, std::span<const std::uint8_t> bytes) {
    // Errors go first to on_error, which ends the connection only if the read belonged to the
    // current one.
    if (error) {
        on_error(error, connection);
        return;
    }
    if (state != connected || connection != generation) {
        return;
    }
    // The buffer has exactly wanted() bytes, so feed never refuses it.
    if (auto message = reader.feed(bytes)) {
        handle(*message);
    }
    // Arms nothing when a callback (or an unknown code) stopped the client.
    read_header();
}

void client::on_error(const asio::error_code& error, std::uint64_t connection) {
    // Logged even for a stale completion, though only a current one stops.
    OSTREL_WARN("tcp client({}): error: {}", endpoint_name, error.message());
    // A read aborted by an earlier stop must not end a connection made since.
    if (connection == generation) {
        stop();
    }
}

// Runs every callback on the executor inside on_read, before the next read is armed.
void client::handle(response& message) {
    std::visit(
        overloaded{
            [&](const hello_response& m) {
                OSTREL_TRACE("tcp client({}): hello response from serial({})", endpoint_name,
                             utils::from_fixed_serial(m.payload.serial));
                invoke(hello_response_callback, m.payload, m.name);
            },
            [&](const list_response& m) {
                OSTREL_TRACE("tcp client({}): list response with {} device(s)", endpoint_name, m.payload.device_count);
                invoke(list_response_callback, m.payload, m.headers, m.names, m.channels, m.calpoints);
            },
            [&](const responses::subscribe_payload& m) {
                OSTREL_TRACE("tcp client({}): subscribe response for serial({}) error({})", endpoint_name,
                             serial_text(m.serial), m.error);
                invoke(subscribe_response_callback, m);
            },
            [&](const responses::unsubscribe_payload& m) {
                OSTREL_TRACE("tcp client({}): unsubscribe response for serial({}) error({})", endpoint_name,
                             serial_text(m.serial), m.error);
            },
            [&](const data_response& m) {
                OSTREL_TRACE("tcp client({}): data response with {} device(s)", endpoint_name, m.devices.size());
                invoke(data_response_callback, m.payload, m.devices, m.channels);
            },
            [&](const device_connect_event& m) {
                OSTREL_TRACE("tcp client({}): device connect for serial({})", endpoint_name,
                             serial_text(m.header.serial));
                invoke(device_connect_callback, m.payload, m.header, m.name, m.channels, m.calpoints);
            },
            [&](const responses::device_disconnect_payload& m) {
                OSTREL_TRACE("tcp client({}): device disconnect for serial({})", endpoint_name, serial_text(m.serial));
                invoke(device_disconnect_callback, m);
            },
            [&](const pong_response&) { invoke(pong_callback); },
            [&](const unknown_code& m) {
                OSTREL_WARN("tcp client({}): unknown header code: {}", endpoint_name, m.code);
                // The reader waits for a reset after an unknown code; stop resets it, and on_read
                // then arms no further read.
                stop();
            },
        },
        message);
}

} // namespace ostrel::varnholt::tcp
