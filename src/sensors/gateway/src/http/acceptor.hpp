#pragma once

// The listening side of the HTTP server, put in place of the library's own
// through specialisations for the server's traits type. Included by server.cpp
// only, after the library.
//
// The library's acceptor stops accepting for good after the first failed
// accept (no descriptor left, for one), and it has no limit that closes
// connections beyond a count. This one re-arms after every failure (after a
// pause, so that connections can end and give descriptors back). At
// `max_parallel_connections` a new connection makes the oldest one that waits
// for a request head (and has nothing to send) give way, so that slow heads
// cannot shut out a client that sends a whole request; when none waits, the
// new connection is closed at once.
//
// Request bodies: the library buffers a body whole, reserving what
// Content-Length claims before a byte arrives, and at its own body limit it
// drops the connection without an answer. The parser callbacks below skip
// or discard a body beyond the limit instead and mark the request, which the
// request handler answers with 413.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <climits>
#include <deque>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <restinio/all.hpp>

#include "budget.hpp"
#include "head_check.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/service.hpp"

// The specialisations below and server.cpp's upgrade use the library's
// internals (acceptor_t, create_parser_settings, http_parser_ctx_t,
// connection_t's upgrade internals, ws_connection_t, write_message_details),
// which change between its versions without notice.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
              "written against RESTinio 0.6.16: check the library internals used in "
              "src/sensors/gateway/src/http/acceptor.hpp and server.cpp against this version, then update this check");

namespace ostrel::gateway::http::detail {

// The largest WebSocket frame, and message, a client may send; commands are a
// few hundred bytes.
constexpr std::size_t max_ws_message = 1 << 20;

// How long an HTTP connection may send nothing while the server waits for a
// request (a new one, or the rest of one): idle connections would otherwise
// hold their place under the connection cap for the library's minute.
constexpr std::chrono::seconds idle_read_limit{10};
// How long a request, head and body, may take from its first byte to its
// end, however steadily it comes: requests trickling a byte at a time would
// otherwise hold their places under the connection cap, and their bodies'
// room in the body budget, for as long as they like.
constexpr std::chrono::seconds request_time_limit{10};

// What all WebSocket clients together may hold: frames being read (the library
// allocates a frame's announced length before reading it), messages read and
// not yet handled, and frames queued or being written (a frame queued for many
// clients counted once). Past it no client starts a new frame, those holding
// the most first: a client may start one while the total, what it holds
// itself and the frame stay within the budget. What a client holds is what it
// sent; what it is sent is bounded per client by its send budget.
constexpr std::size_t ws_shared_budget = 32 * 1024 * 1024;
// Queued frames can grow the total while nobody reads: past this the client
// holding the most beyond its share is closed even when no other one waits.
constexpr std::size_t ws_shared_ceiling = ws_shared_budget + ws_shared_budget / 4;
// Connections closed for the budget whose memory is not yet freed (the frame
// they were sending, their messages waiting for the "ws thread"): no further
// one is closed for the budget meanwhile.
constexpr std::size_t ws_max_evicting = 4;
// Connections closed for the body budget whose room is not yet given back
// (their sockets close at once, so it soon is).
constexpr std::size_t body_max_evicting = 4;
// How long a body holds its room before it may be closed to make room for
// others: one that arrives at all is long done by then, and closes cannot
// follow each other faster than bodies come to hold room.
constexpr std::chrono::seconds body_settle_time{1};
// Once the service has closed or refused a WebSocket connection, the
// connection ends when the client's close arrives or at the latest after
// this, whether the client sends anything or not; meanwhile only close frames
// reach the library, and reads pause between each other.
constexpr std::chrono::seconds ws_close_timeout{3};
constexpr std::chrono::milliseconds ws_closing_read_pause{20};

// What every connection of one server shares, found through its io_context.
class server_shares : public asio::execution_context::service {
public:
    using key_type = server_shares;
    inline static asio::execution_context::id id;
    explicit server_shares(asio::execution_context& context) : asio::execution_context::service(context) {}
    void shutdown() override {}

    // Request bodies being read; set before the server takes connections.
    std::shared_ptr<shared_budget> bodies;
    std::size_t max_body_size{0};
};

// What a body of `announced` bytes (or a chunked one) takes while it is read.
inline std::size_t body_room(std::uint64_t announced, std::size_t max_body_size) {
    if (announced == head_checker::chunked_body) {
        // Appended piece by piece, its buffer may grow to twice its length.
        return 2 * max_body_size;
    }
    // Longer bodies are skipped unread (413).
    return announced > max_body_size ? 0 : static_cast<std::size_t>(announced);
}

// The length a WebSocket frame header announces, once its bytes are all in `data`.
inline std::optional<std::uint64_t> announced_length(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return std::nullopt;
    }
    const auto short_length = data[1] & 0x7F;
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    if (size < 2 + extended) {
        return std::nullopt;
    }
    if (extended == 0) {
        return short_length;
    }
    std::uint64_t length = 0;
    for (std::size_t b = 0; b < extended; ++b) {
        length = (length << 8) | data[2 + b];
    }
    return length;
}

// The library allocates (and zero-fills) a frame's whole announced length
// before reading its payload, so one 14-byte header could claim a terabyte.
// This socket watches the frame headers of a connection once it has answered
// an upgrade with 101. A frame announced above the limit, or a close frame
// whose payload cannot hold a status code (the library would echo it), is
// refused unread: what came before it is handed on, the read gate is told
// the close code (1009, 1002) and the next read fails.
//
// Before an upgrade it hands the library one request at a time and answers a
// malformed request head itself (head_check.hpp), after the answers before it.
//
// It is also the one place where reading a WebSocket connection can be held:
// the library reads the next frame as soon as it has handed one over, so a
// client whose messages wait for their handler, or that would start a frame
// while the shared budget has no room for it, is slowed here (TCP then slows
// the client) instead of queueing without end. The bytes of a frame held back
// wait here, unread by the library. A held read waits on a timer, so that a
// connection that ends meanwhile is freed with its context.
class guarded_socket : public asio::ip::tcp::socket {
public:
    explicit guarded_socket(asio::io_context& io) : asio::ip::tcp::socket(io) {}
    explicit guarded_socket(asio::ip::tcp::socket&& accepted) : asio::ip::tcp::socket(std::move(accepted)) {}
    // The scanner goes with the connection; the moved-from socket (the
    // acceptor reuses its slots) starts afresh. A move (the upgrade to a
    // WebSocket) ends the idle limit.
    guarded_socket(guarded_socket&& other) noexcept
        : asio::ip::tcp::socket(std::move(other)), frames(std::exchange(other.frames, fresh())) {
        frames->stop_idle_limit();
    }
    guarded_socket& operator=(guarded_socket&& other) noexcept {
        frames->stop_idle_limit();
        asio::ip::tcp::socket::operator=(std::move(other));
        frames = std::exchange(other.frames, fresh());
        frames->stop_idle_limit();
        return *this;
    }
    ~guarded_socket() { frames->stop_idle_limit(); }

    // The gate of this connection's WebSocket reads; server thread, at the upgrade.
    std::shared_ptr<read_gate> gate() {
        auto& reads = frames->reads;
        reads.park_on(get_executor());
        if (!frames->idle) {
            frames->idle.emplace(get_executor());
        }
        reads.on_closing = [weak = std::weak_ptr<frame_scanner>(frames)] {
            if (const auto scanner = weak.lock()) {
                frame_scanner::end_after_close(scanner);
            }
        };
        return std::shared_ptr<read_gate>(frames, &reads);
    }

private:
    struct frame_scanner;

public:
    // What the acceptor watches of a connection: whether its request is still
    // arriving, so that it may give way to a new connection at the cap.
    class head_watch {
    public:
        explicit head_watch(std::weak_ptr<frame_scanner> scanner) : scanner(std::move(scanner)) {}
        // Server thread: closes the connection when it has no whole request
        // and nothing to send; false when it does (or is gone).
        bool give_way() const;
        // Gone or upgraded: never waits for a request again.
        bool finished() const;

    private:
        std::weak_ptr<frame_scanner> scanner;
    };
    head_watch watch() const { return head_watch(frames); }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (frames->active) {
            // Its address from here to its end: the close deadline reaches it there.
            frames->owner = this;
        } else if (!admit_body()) {
            park(frames->body, buffers, std::forward<Handler>(handler));
            return;
        }
        auto& gate = frames->active ? frames->reads : frames->body;
        if (gate.parked && is_open() && gate.is_held()) {
            park(gate, buffers, std::forward<Handler>(handler));
            return;
        }
        read_now(buffers, std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!frames->active) {
            static constexpr std::string_view switching = "HTTP/1.1 101 ";
            char head[switching.size()] = {};
            const auto copied = asio::buffer_copy(asio::buffer(head), buffers);
            frames->active = std::string_view(head, copied) == switching;
        }
        ++frames->writes;
        return asio::ip::tcp::socket::async_write_some(
            buffers, [frames = frames, handler = std::forward<Handler>(handler)](const std::error_code& error,
                                                                                 std::size_t size) mutable {
                --frames->writes;
                handler(error, size);
                if (frames->writes == 0 && frames->after_writes) {
                    std::exchange(frames->after_writes, nullptr)();
                }
            });
    }

private:
    // A held read waits on the gate's timer. The handler owns the connection,
    // and so this socket; a closing connection goes on once: its pause ends
    // the wait, not a wake.
    template <typename Buffers, typename Handler>
    void park(read_gate& gate, const Buffers& buffers, Handler&& handler) {
        auto& timer = *gate.parked;
        const bool closing = gate.is_closing();
        if (closing) {
            timer.expires_after(ws_closing_read_pause);
        } else {
            timer.expires_at(asio::steady_timer::time_point::max());
        }
        timer.async_wait(
            [this, closing, buffers, handler = std::forward<Handler>(handler)](const std::error_code&) mutable {
                if (closing) {
                    read_now(buffers, std::move(handler));
                } else {
                    async_read_some(buffers, std::move(handler));
                }
            });
    }

    // Before a read of a connection not upgraded: gives back a body handled
    // since the last read, and finds room for a body about to be read; false
    // while it waits for room. A body is charged whole once its head has
    // ended, before its first byte reaches the library, which allocates it
    // whole at that byte.
    bool admit_body() {
        auto& body = frames->body;
        if (frames->body_handled) {
            frames->body_handled = false;
            body.give_back(body.held());
            body.arrivals_end();
        }
        if (frames->body_due == 0 || !is_open()) {
            return true;
        }
        auto& shares = asio::use_service<server_shares>(asio::query(get_executor(), asio::execution::context));
        const auto room = shares.bodies ? body_room(frames->body_due, shares.max_body_size) : 0;
        if (room > 0) {
            body.park_on(get_executor());
            if (!body.on_closing) {
                // Closed for the budget: its body holds room that a smaller
                // one waits for, and hardly arrives.
                body.on_closing = [weak = std::weak_ptr<frame_scanner>(frames)] {
                    if (const auto scanner = weak.lock()) {
                        OSTREL_WARN("http connection holds room for a request body it does not send while others "
                                    "wait: closing");
                        scanner->drop();
                    }
                };
            }
            shares.bodies->join(std::shared_ptr<read_gate>(frames, &body));
            if (!body.try_take(room)) {
                body.wait_for_room(room);
                // The request's own time goes on meanwhile, not its
                // connection's idle time before it.
                arm_idle_limit();
                return false;
            }
        }
        frames->body_due = 0;
        return true;
    }

    template <typename Buffers, typename Handler>
    void read_now(const Buffers& buffers, Handler&& handler) {
        // The library reads into one buffer at a time.
        const asio::mutable_buffer first(*asio::buffer_sequence_begin(buffers));
        if (!frames->pending.empty()) {
            // Bytes read already: the next request of a pipelined write, or a
            // frame that waited for room in the budget.
            const auto size = std::min(first.size(), frames->pending.size());
            std::memcpy(first.data(), frames->pending.data(), size);
            frames->pending.erase(0, size);
            asio::post(get_executor(), [this, first, size, handler = std::forward<Handler>(handler)]() mutable {
                // Posted by a read, whose handler owns the connection.
                hand_on(first, size, std::move(handler));
            });
            return;
        }
        if (!frames->active) {
            if (frames->heads.status != 0) {
                refuse_request(std::forward<Handler>(handler));
                return;
            }
            arm_idle_limit();
        }
        asio::ip::tcp::socket::async_read_some(
            asio::buffer(first), [this, frames = frames, first, handler = std::forward<Handler>(handler)](
                                     std::error_code error, std::size_t size) mutable {
                // The handler owns the connection, and so this socket.
                if (error || size == 0) {
                    handler(error, size);
                    return;
                }
                hand_on(first, size, std::move(handler));
            });
    }

    // Checks what was read and hands the library its part.
    template <typename Handler>
    void hand_on(const asio::mutable_buffer& buffer, std::size_t size, Handler&& handler) {
        auto* data = static_cast<char*>(buffer.data());
        if (!frames->active) {
            const auto kept = frames->heads.check(data, size);
            frames->note_request_progress();
            if (frames->heads.status != 0) {
                refuse_request(std::forward<Handler>(handler));
                return;
            }
            if (const auto due = frames->heads.take_body_due()) {
                frames->body_due = due;
            }
            if (frames->body.held() > 0) {
                frames->body.arrived(size);
                if (!frames->heads.in_request()) {
                    frames->body_handled = true; // freed by the library before its next read
                }
            }
            frames->pending.insert(0, data + kept, size - kept);
            if (kept == 0) {
                // A head whose last byte begins this read: room for its body
                // first. The library takes no empty read.
                async_read_some(buffer, std::forward<Handler>(handler));
                return;
            }
            handler(std::error_code{}, kept);
            return;
        }
        const bool first_refusal = frames->refusal == 0;
        const auto kept = frames->scan(reinterpret_cast<std::uint8_t*>(data), size);
        auto& reads = frames->reads;
        if (frames->refusal != 0) {
            if (!first_refusal || !reads.refused) {
                handler(asio::error::message_size, 0);
                return;
            }
            // What came before the frame is handled; the close frame goes
            // out before the next read.
            reads.hold();
            asio::post(reads.parked->get_executor(), [frames = frames, code = frames->refusal] {
                if (frames->reads.refused) {
                    frames->reads.refused(code);
                }
            });
        } else if (kept.second < size) {
            // A frame waits for room: its bytes stay here.
            frames->pending.insert(0, data + kept.second, size - kept.second);
            reads.wait_for_room(frames->held_back);
        }
        handler(std::error_code{}, kept.first);
    }

    // Answers a refused request head once the answers before it are out,
    // then fails the read, which closes the connection.
    template <typename Handler>
    void refuse_request(Handler&& handler) {
        auto read = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        // The read's handler owns the connection, and so this socket.
        auto respond = [this, status = frames->heads.status, read] {
            // Counted as a write, so that the connection neither gives way nor idles out meanwhile.
            ++frames->writes;
            const auto reason = reason_phrase(status);
            const auto body = R"({"error":")" + reason + R"("})";
            auto text = std::make_shared<std::string>(
                "HTTP/1.1 " + std::to_string(status) + " " + reason +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
            asio::async_write(
                static_cast<asio::ip::tcp::socket&>(*this), asio::buffer(*text),
                [frames = frames, text, read](const std::error_code&, std::size_t) {
                    --frames->writes;
                    (*read)(asio::error::connection_reset, 0);
                });
        };
        if (frames->writes > 0) {
            frames->after_writes = std::move(respond);
        } else {
            respond();
        }
    }

    // Each read while waiting for a request starts the idle limit anew; a
    // request begun has its total limit besides.
    void arm_idle_limit() {
        auto& timer = frames->idle;
        if (!timer) {
            timer.emplace(get_executor());
        }
        frames->owner = this;
        auto deadline = std::chrono::steady_clock::now() + idle_read_limit;
        if (frames->request_began) {
            deadline = std::min(deadline, *frames->request_began + request_time_limit);
        }
        timer->expires_at(deadline);
        wait_idle_limit();
    }

    void wait_idle_limit() {
        frames->idle->async_wait([frames = frames](const std::error_code& error) {
            // The scanner is shared; its socket is checked through `owner`,
            // which the socket clears when it goes.
            if (error || frames->owner == nullptr || frames->active) {
                return;
            }
            if (frames->writes > 0) {
                // Still answering: a slow reader has the write limit.
                frames->idle->expires_after(idle_read_limit);
                frames->owner->wait_idle_limit();
                return;
            }
            std::error_code ignored;
            frames->owner->asio::ip::tcp::socket::close(ignored);
            frames->body.cut();
        });
    }

    // Shared with pending reads, which may outlive a move of the socket.
    struct frame_scanner {
        // Set while this socket, at this address, limits its idle reads.
        guarded_socket* owner{nullptr};
        std::optional<asio::steady_timer> idle;
        std::size_t writes{0}; // not yet completed
        std::function<void()> after_writes;
        head_checker heads;
        // When the request under way began.
        std::optional<std::chrono::steady_clock::time_point> request_began;
        // The body about to be read, as the head announced it; room is found
        // for it before its first byte goes to the library.
        std::uint64_t body_due{0};
        // The request whose body is charged has gone to the library whole.
        bool body_handled{false};
        read_gate body;
        // Read, not yet handed on: at most one read's bytes.
        std::string pending;
        void stop_idle_limit() {
            owner = nullptr;
            if (idle) {
                idle->cancel();
            }
        }
        // Server thread: ends the connection now; its read fails.
        void drop() {
            if (owner != nullptr) {
                std::error_code ignored;
                owner->asio::ip::tcp::socket::close(ignored);
            }
            stop_idle_limit();
            body.cut();
        }
        void note_request_progress() {
            if (!heads.in_request()) {
                request_began.reset();
            } else if (!request_began) {
                request_began = std::chrono::steady_clock::now();
            }
        }

        // Server thread: the WebSocket connection is closing; it ends at the
        // close timeout unless the client's close ends it first, whether the
        // client sends anything or not.
        static void end_after_close(const std::shared_ptr<frame_scanner>& self) {
            if (!self->idle) {
                return;
            }
            self->idle->expires_after(ws_close_timeout);
            self->idle->async_wait([self](const std::error_code& error) {
                if (error) {
                    return; // the socket went first
                }
                if (self->owner != nullptr) {
                    std::error_code ignored;
                    self->owner->shutdown(asio::socket_base::shutdown_both, ignored);
                    self->owner->asio::ip::tcp::socket::close(ignored);
                }
                self->reads.cut();
            });
        }

        bool active{false};
        // The close code of the first refused frame; nothing after it is scanned.
        std::uint16_t refusal{0};
        std::uint64_t payload_left{0};
        std::uint8_t header[14]{};
        std::size_t header_size{0};
        bool header_in_earlier_read{false};
        // The frame under way is dropped here (its connection is closing).
        bool swallowing{false};
        // Charged for the frame under way until its header is read.
        std::size_t provisional{0};
        // What the frame held back for the budget would take.
        std::size_t held_back{0};
        read_gate reads;

        // Checks `size` bytes in place: a frame held back for the budget
        // stops the scan; the frames of a closing connection other than its
        // close are dropped. Returns (bytes to hand on, now at the start of
        // `data`; bytes of `data` looked at); with a refused frame, the first
        // is what comes before its header.
        std::pair<std::size_t, std::size_t> scan(std::uint8_t* data, std::size_t size) {
            if (refusal != 0) {
                return {0, size};
            }
            std::size_t out = 0;
            std::size_t header_out = 0;
            for (std::size_t i = 0; i < size;) {
                if (payload_left > 0) {
                    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, size - i));
                    if (!swallowing) {
                        std::memmove(data + out, data + i, skip);
                        out += skip;
                    }
                    payload_left -= skip;
                    i += skip;
                    continue;
                }
                if (header_size == 0 && !begin_frame(data + i, size - i)) {
                    return {out, i};
                }
                if (header_size == 0) {
                    header_out = out;
                    header_in_earlier_read = false;
                }
                header[header_size++] = data[i];
                if (!swallowing) {
                    data[out++] = data[i];
                }
                ++i;
                if (header_size < 2) {
                    continue;
                }
                const auto short_length = header[1] & 0x7F;
                const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
                const std::size_t needed = 2 + extended + ((header[1] & 0x80) ? 4 : 0);
                if (header_size < needed) {
                    continue;
                }
                const auto length = *announced_length(header, header_size);
                constexpr std::uint8_t close_opcode = 0x8;
                if (!swallowing) {
                    if (length > max_ws_message) {
                        refusal = 1009; // message too big
                    } else if ((header[0] & 0x0F) == close_opcode && length == 1) {
                        refusal = 1002; // a close payload is empty or starts with a 2-byte code
                    }
                }
                if (refusal != 0) {
                    // A header begun in an earlier read: that read's bytes are handed over already.
                    return {header_in_earlier_read ? 0 : header_out, size};
                }
                // The library holds the frame's whole length from here on.
                if (provisional > 0) {
                    reads.give_back(provisional - static_cast<std::size_t>(length));
                    provisional = 0;
                }
                payload_left = length;
                header_size = 0;
            }
            if (header_size > 0) {
                header_in_earlier_read = true;
            }
            return {out, size};
        }

        // At the first byte of a frame: false when it waits for room in the
        // budget. A data frame is charged its length, or the largest one
        // while its header is not all here; control frames are small and go
        // through.
        bool begin_frame(const std::uint8_t* at, std::size_t available) {
            constexpr std::uint8_t close_opcode = 0x8;
            const auto opcode = at[0] & 0x0F;
            provisional = 0;
            if (reads.is_closing()) {
                swallowing = opcode != close_opcode;
                return true;
            }
            swallowing = false;
            if ((opcode & 0x8) != 0) {
                return true;
            }
            std::size_t wanted = max_ws_message;
            if (const auto length = announced_length(at, available)) {
                if (*length > max_ws_message) {
                    return true; // refused at its header, never read
                }
                wanted = static_cast<std::size_t>(*length);
            }
            if (!reads.try_take(wanted)) {
                held_back = wanted;
                return false;
            }
            provisional = wanted;
            return true;
        }
    };
    // Apart from its control block: the weak references of the watch lists
    // then keep a few bytes of a gone connection, not all of it.
    static std::shared_ptr<frame_scanner> fresh() { return std::shared_ptr<frame_scanner>(new frame_scanner()); }

    std::shared_ptr<frame_scanner> frames = fresh();
};

inline bool guarded_socket::head_watch::finished() const {
    const auto frames = scanner.lock();
    return !frames || frames->active;
}

inline bool guarded_socket::head_watch::give_way() const {
    const auto frames = scanner.lock();
    if (!frames || frames->active || frames->owner == nullptr || frames->writes > 0 || frames->heads.finished() ||
        (!frames->pending.empty() && !frames->body.is_waiting())) {
        return false;
    }
    frames->drop();
    return true;
}

// Only the parser callbacks differ from the library's default mapper.
struct body_limited_methods : restinio::default_http_methods_t {};

struct server_traits
    : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                         restinio::details::autodetect_request_handler_type, restinio::noop_strand_t, guarded_socket> {
    using http_methods_mapper_t = body_limited_methods;
};

// A field name that cannot arrive from the wire: the parser refuses spaces in
// field names, so no client can set or forge it.
inline constexpr const char* body_too_large_field = "body too large";

// Moves with the connection through a WebSocket upgrade; counts it while alive.
class counted_connection {
public:
    explicit counted_connection(std::shared_ptr<std::atomic<std::size_t>> counter) : count(std::move(counter)) {
        ++*count;
    }
    counted_connection(counted_connection&& other) noexcept : count(std::move(other.count)) {}
    counted_connection& operator=(counted_connection&& other) noexcept {
        release();
        count = std::move(other.count);
        return *this;
    }
    counted_connection(const counted_connection&) = delete;
    counted_connection& operator=(const counted_connection&) = delete;
    ~counted_connection() { release(); }

private:
    void release() {
        if (count) {
            --*count;
            count.reset();
        }
    }
    std::shared_ptr<std::atomic<std::size_t>> count;
};

// Gives the settings their max_parallel_connections; the acceptor below does the counting.
struct connection_limit {};

inline void mark_body_too_large(restinio::impl::http_parser_ctx_t& ctx) {
    if (!ctx.m_header.has_field(body_too_large_field)) {
        ctx.m_header.set_field(body_too_large_field, "");
    }
    std::string{}.swap(ctx.m_body);
}

inline int on_headers_complete(http_parser* parser) {
    auto* ctx = static_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
    if (parser->content_length != ULLONG_MAX && parser->content_length > ctx->m_limits.max_body_size()) {
        ctx->m_leading_headers_completed = true;
        mark_body_too_large(*ctx);
        // Skips the body: the answer closes the connection, unread bytes and all.
        return 1;
    }
    // The library would reserve the announced length here, before a byte of
    // the body came; it is reserved at the first byte (on_body), once the
    // server has found room for it.
    ctx->m_leading_headers_completed = true;
    return 0;
}

inline int on_body(http_parser* parser, const char* at, std::size_t length) {
    auto* ctx = static_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
    if (ctx->m_header.has_field(body_too_large_field)) {
        return 0;
    }
    if (ctx->m_body.size() + length > ctx->m_limits.max_body_size()) {
        // A chunked body: read to its end, keeping nothing.
        mark_body_too_large(*ctx);
        return 0;
    }
    if ((parser->flags & F_CHUNKED) == 0 && ctx->m_body.capacity() < ctx->m_body.size() + length) {
        // The whole body at once: what is left of it follows these bytes.
        try {
            ctx->m_body.reserve(ctx->m_body.size() + length + static_cast<std::size_t>(parser->content_length));
        } catch (const std::exception&) {
            return -1;
        }
    }
    return restinio::impl::restinio_body_cb(parser, at, length);
}

} // namespace ostrel::gateway::http::detail

namespace restinio {

template <>
struct connection_count_limit_types<ostrel::gateway::http::detail::server_traits> {
    using limiter_t = ostrel::gateway::http::detail::connection_limit;
    using lifetime_monitor_t = ostrel::gateway::http::detail::counted_connection;
};

namespace impl {

template <>
inline http_parser_settings create_parser_settings<ostrel::gateway::http::detail::body_limited_methods>() noexcept {
    auto settings = create_parser_settings<default_http_methods_t>();
    settings.on_headers_complete = &ostrel::gateway::http::detail::on_headers_complete;
    settings.on_body = &ostrel::gateway::http::detail::on_body;
    return settings;
}

template <>
class acceptor_t<ostrel::gateway::http::detail::server_traits> final
    : public std::enable_shared_from_this<acceptor_t<ostrel::gateway::http::detail::server_traits>> {
    using traits = ostrel::gateway::http::detail::server_traits;

public:
    using connection_factory_t = impl::connection_factory_t<traits>;
    using connection_factory_shared_ptr_t = std::shared_ptr<connection_factory_t>;
    using logger_t = traits::logger_t;

    template <typename Settings>
    acceptor_t(Settings& settings, asio::io_context& io, connection_factory_shared_ptr_t connection_factory, logger_t&)
        : endpoint(settings.protocol(), settings.port()),
          acceptor(io),
          retry_timer(io),
          executor(io.get_executor()),
          factory(std::move(connection_factory)),
          max_connections(settings.max_parallel_connections()) {
        if (const auto* text = get_if<std::string>(&settings.address())) {
            endpoint.address(asio::ip::make_address(*text));
        } else if (const auto* address = get_if<asio::ip::address>(&settings.address())) {
            endpoint.address(*address);
        }
    }

    // Binds and listens; throws when the address cannot be had.
    void open() {
        if (acceptor.is_open()) {
            return;
        }
        try {
            acceptor.open(endpoint.protocol());
            acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
            acceptor.bind(endpoint);
            acceptor.listen(asio::socket_base::max_listen_connections);
        } catch (...) {
            std::error_code ignored;
            acceptor.close(ignored);
            throw;
        }
        accept_next();
    }

    void close() {
        std::error_code ignored;
        retry_timer.cancel();
        acceptor.close(ignored);
    }

    auto& get_open_close_operations_executor() noexcept { return executor; }

private:
    // What a failed accept may wait for: a connection to close.
    static constexpr std::chrono::milliseconds retry_pause{50};

    void accept_next() {
        acceptor.async_accept([self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::socket socket) {
            self->accepted(ec, std::move(socket));
        });
    }

    void accepted(const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            if (ec == asio::error::connection_aborted) {
                accept_next(); // the client left before it was taken
                return;
            }
            // Out of descriptors or memory, mostly: a pause lets connections end.
            // strerror, not message(): the checked build's type check behind a
            // virtual call needs a descriptor itself.
            if (!failing) {
                failing = true;
                OSTREL_WARN("http server cannot accept connections: {}: retrying", std::strerror(ec.value()));
            }
            retry_timer.expires_after(retry_pause);
            retry_timer.async_wait([self = shared_from_this()](const std::error_code& wait_error) {
                if (!wait_error && self->acceptor.is_open()) {
                    self->accept_next();
                }
            });
            return;
        }
        if (failing) {
            failing = false;
            OSTREL_INFO("http server accepts connections again");
        }
        serve(std::move(socket));
        accept_next();
    }

    void serve(asio::ip::tcp::socket socket) {
        std::error_code ec;
        if (connections->load() >= max_connections && !make_room()) {
            if (!at_limit) {
                at_limit = true;
                OSTREL_WARN("http server has {} connections: closing new ones until some end", max_connections);
            }
            socket.close(ec);
            return;
        }
        if (at_limit) {
            at_limit = false;
            OSTREL_INFO("http server takes new connections again");
        }
        auto remote = socket.remote_endpoint(ec);
        if (ec) {
            return; // gone already
        }
        // An answer goes out in one write: held back behind an unacknowledged
        // small one (pipelined requests), it would wait for the client's
        // delayed acknowledgement, about 40 ms.
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        try {
            ostrel::gateway::http::detail::guarded_socket guarded(std::move(socket));
            watch(guarded.watch());
            factory->create_new_connection(std::move(guarded), std::move(remote), counted{connections})->init();
        } catch (const std::exception& e) {
            OSTREL_WARN("http server failed to set up a connection: {}", e.what());
        }
    }

    using counted = ostrel::gateway::http::detail::counted_connection;
    using head_watch = ostrel::gateway::http::detail::guarded_socket::head_watch;

    // The oldest connection that waits for a request head gives way; its
    // count drops once its read has failed, and the new one is let in now.
    bool make_room() {
        std::deque<head_watch> kept; // busy now, may wait for a head later
        bool made = false;
        while (!watched.empty() && !made) {
            auto candidate = std::move(watched.front());
            watched.pop_front();
            made = candidate.give_way();
            if (!made && !candidate.finished()) {
                kept.push_back(std::move(candidate));
            }
        }
        watched.insert(watched.begin(), kept.begin(), kept.end());
        return made;
    }

    void watch(head_watch connection) {
        if (watched.size() >= 2 * max_connections) {
            std::erase_if(watched, [](const head_watch& w) { return w.finished(); });
        }
        watched.push_back(std::move(connection));
    }

    asio::ip::tcp::endpoint endpoint;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
    asio::io_context::executor_type executor;
    connection_factory_shared_ptr_t factory;
    const std::size_t max_connections;
    // Shared with the connections, which may outlive the acceptor.
    std::shared_ptr<std::atomic<std::size_t>> connections = std::make_shared<std::atomic<std::size_t>>(0);
    // Every connection not yet gone or upgraded, oldest first; dropped ones
    // leave at the next eviction or when the list is twice the cap.
    std::deque<head_watch> watched;
    bool failing{false};
    bool at_limit{false};
};

} // namespace impl

} // namespace restinio
