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
// How long a request head may take from its first byte to its end, however
// steadily it comes: heads trickling a byte at a time would otherwise hold
// their places under the connection cap for as long as they like.
constexpr std::chrono::seconds head_time_limit{10};

// What all WebSocket clients together may hold: frames being read (the library
// allocates a frame's announced length before reading it), messages read and
// not yet handled, and frames queued to be sent. Past it no client starts a new
// frame, those holding the most first: a client may start one while the total
// and what it holds itself stay below the budget.
constexpr std::size_t ws_shared_budget = 32 * 1024 * 1024;
// Queued frames can grow the total while nobody reads: past this the client
// holding the most beyond its share is closed even when no other one waits.
constexpr std::size_t ws_shared_ceiling = ws_shared_budget + ws_shared_budget / 4;
// Connections closed for the budget whose memory is not yet freed (the frame
// they were sending, the frames on their way to them, their messages waiting
// for the "ws thread"): no further one is closed for the budget meanwhile.
constexpr std::size_t ws_max_evicting = 4;
// Once the service has sent a close frame, the connection ends when the
// client's close arrives or at the latest after this; meanwhile only close
// frames reach the library, and reads pause between each other.
constexpr std::chrono::seconds ws_close_timeout{3};
constexpr std::chrono::milliseconds ws_closing_read_pause{20};

class ws_budget;

// The part of a WebSocket connection the server's other code sees: its hold
// on reading and its share of the budget.
class read_gate {
public:
    read_gate() = default;
    read_gate(const read_gate&) = delete;
    read_gate& operator=(const read_gate&) = delete;
    ~read_gate();

    // Told the close code of a frame refused unread (1009, 1002), and 1008
    // when the connection holds more than its share while others wait.
    // Server thread.
    std::function<void(std::uint16_t code)> refused;

    // Server thread: reading pauses while the connection is ahead of its handler.
    void hold() { ahead = true; }
    void release() {
        ahead = false;
        wake();
    }

    // Server thread: the connection is closing; what it holds is given back.
    void start_closing();

    // Any thread: bytes this connection holds, counted in the shared total.
    void charge(std::size_t bytes);
    void give_back(std::size_t bytes);
    std::size_t held() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }

private:
    friend class guarded_socket;
    friend class ws_budget;
    // Server thread, from here to `budget`.
    void wake() {
        if (parked && !ahead && !waiting) {
            parked->cancel();
        }
    }
    asio::any_io_executor parked_executor() { return parked->get_executor(); }
    bool ahead{false};   // too many messages wait for their handler
    bool waiting{false}; // for room in the shared budget
    bool closing{false};
    bool evicted{false}; // closed for the budget
    std::chrono::steady_clock::time_point closing_deadline;
    std::optional<asio::steady_timer> parked;
    std::shared_ptr<ws_budget> budget;

    mutable std::mutex mutex;
    // Guarded by the mutex.
    std::size_t bytes{0};
    bool counted{true}; // false once closing: charges count no more
};

// The budget shared by every WebSocket connection of the server.
class ws_budget : public std::enable_shared_from_this<ws_budget> {
public:
    ws_budget(std::weak_ptr<asio::io_context> io, std::size_t limit, std::size_t ceiling)
        : io(std::move(io)), limit(limit), ceiling(ceiling) {}

    // Server thread: a new connection takes part.
    void join(const std::shared_ptr<read_gate>& gate) {
        gate->budget = shared_from_this();
        if (gates.size() >= 2 * live + 64) {
            prune();
        }
        gates.push_back(gate);
        ++live;
    }

    // Server thread: whether a connection holding `held` may start a frame.
    bool admits(std::size_t held) const { return total.load() + held < limit; }

    // Server thread: a connection waits for room.
    void wait(read_gate& gate) {
        gate.waiting = true;
        balance();
    }

    // Any thread: the total changed; the server thread looks again when
    // someone waits for room or the ceiling is passed.
    void changed() {
        const auto now = total.load();
        if ((waiters.load() > 0 && now < limit) || now >= ceiling) {
            look_again();
        }
    }

    // Any thread: a connection closed for the budget is gone.
    void evicted_gone() {
        --evicting;
        if (waiters.load() > 0 || total.load() >= ceiling) {
            look_again();
        }
    }

    std::atomic<std::size_t> total{0};

private:
    friend class read_gate;

    void look_again() {
        if (!posted.exchange(true)) {
            if (const auto context = io.lock()) {
                asio::post(*context, [self = shared_from_this()] {
                    self->posted.store(false);
                    self->balance();
                });
            } else {
                posted.store(false);
            }
        }
    }

    void prune() {
        std::erase_if(gates, [](const std::weak_ptr<read_gate>& weak) {
            const auto gate = weak.lock();
            return !gate || gate->closing;
        });
        live = gates.size();
    }

    // Server thread. Closes the client holding the most beyond its share while
    // one holding less than its share waits (or the ceiling is passed), then
    // lets waiting connections read again, those holding least first, while
    // there is room.
    void balance() {
        prune();
        std::vector<std::pair<std::size_t, std::shared_ptr<read_gate>>> held;
        held.reserve(gates.size());
        for (const auto& weak : gates) {
            if (auto gate = weak.lock()) {
                held.emplace_back(gate->held(), std::move(gate));
            }
        }
        std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto share = limit / std::max<std::size_t>(held.size(), 1);
        const auto modest_waiting = std::any_of(held.begin(), held.end(), [share](const auto& entry) {
            return entry.second->waiting && entry.first < share;
        });
        while (!held.empty() && total.load() >= limit && held.back().first > share &&
               (modest_waiting || total.load() >= ceiling) && evicting.load() < ws_max_evicting) {
            const auto top = std::move(held.back().second);
            held.pop_back();
            if (top->refused && !top->closing && top->parked) {
                asio::post(top->parked_executor(), [top] { top->refused(1008); });
            }
            top->evicted = true;
            ++evicting;
            top->start_closing();
        }
        std::size_t waiting = 0;
        for (const auto& [bytes, gate] : held) {
            if (!gate->waiting) {
                continue;
            }
            if (admits(bytes)) {
                gate->waiting = false;
                gate->wake();
            } else {
                ++waiting;
            }
        }
        waiters.store(waiting);
    }

    std::weak_ptr<asio::io_context> io;
    const std::size_t limit;
    const std::size_t ceiling;
    std::atomic<std::size_t> waiters{0};
    std::atomic<std::size_t> evicting{0};
    std::atomic<bool> posted{false};
    // Server thread only; one entry per connection (closing ones are pruned),
    // at most twice the live ones between prunings.
    std::vector<std::weak_ptr<read_gate>> gates;
    std::size_t live{0};
};

inline read_gate::~read_gate() {
    if (evicted && budget) {
        budget->evicted_gone();
    }
}

inline void read_gate::start_closing() {
    if (closing) {
        return;
    }
    closing = true;
    closing_deadline = std::chrono::steady_clock::now() + ws_close_timeout;
    ahead = false;
    waiting = false;
    std::size_t returned = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        returned = std::exchange(bytes, 0);
        counted = false;
    }
    if (budget) {
        budget->total -= returned;
        budget->changed();
    }
    if (parked) {
        parked->cancel();
    }
}

inline void read_gate::charge(std::size_t amount) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!counted || !budget) {
            return;
        }
        bytes += amount;
        budget->total += amount;
    }
    budget->changed();
}

inline void read_gate::give_back(std::size_t amount) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!counted || !budget) {
            return;
        }
        amount = std::min(amount, bytes);
        bytes -= amount;
        budget->total -= amount;
    }
    budget->changed();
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

    // The gate of this connection's reads; server thread, before the first WebSocket read.
    std::shared_ptr<read_gate> gate() {
        if (!frames->reads.parked) {
            frames->reads.parked.emplace(get_executor());
        }
        return std::shared_ptr<read_gate>(frames, &frames->reads);
    }

private:
    struct frame_scanner;

public:
    // What the acceptor watches of a connection: whether it waits for a
    // request head, so that it may give way to a new connection at the cap.
    class head_watch {
    public:
        explicit head_watch(std::weak_ptr<frame_scanner> scanner) : scanner(std::move(scanner)) {}
        // Server thread: closes the connection when it has no complete head
        // and nothing to send; false when it does (or is gone).
        bool give_way() const;
        // Gone or upgraded: never waits for a head again.
        bool finished() const;

    private:
        std::weak_ptr<frame_scanner> scanner;
    };
    head_watch watch() const { return head_watch(frames); }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        auto& reads = frames->reads;
        if (frames->active && reads.parked && is_open() && (reads.ahead || reads.waiting || reads.closing)) {
            auto& timer = reads.parked;
            if (reads.closing) {
                timer->expires_after(ws_closing_read_pause);
            } else {
                timer->expires_at(asio::steady_timer::time_point::max());
            }
            // The handler owns the connection, and so this socket; a closing
            // connection goes on once: its pause ends the wait, not a wake.
            timer->async_wait([this, closing = reads.closing, buffers, handler = std::forward<Handler>(handler)](
                                  const std::error_code&) mutable {
                if (!closing) {
                    async_read_some(buffers, std::move(handler));
                    return;
                }
                if (std::chrono::steady_clock::now() >= frames->reads.closing_deadline) {
                    // The client's close did not come: the read fails, which ends the connection.
                    std::error_code ignored;
                    shutdown(asio::socket_base::shutdown_both, ignored);
                    asio::ip::tcp::socket::close(ignored);
                }
                read_now(buffers, std::move(handler));
            });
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
            frames->note_head_progress();
            if (frames->heads.status != 0) {
                refuse_request(std::forward<Handler>(handler));
                return;
            }
            frames->pending.insert(0, data + kept, size - kept);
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
            reads.ahead = true;
            asio::post(reads.parked_executor(), [frames = frames, code = frames->refusal] {
                if (frames->reads.refused) {
                    frames->reads.refused(code);
                }
            });
        } else if (kept.second < size) {
            // A frame waits for room: its bytes stay here.
            frames->pending.insert(0, data + kept.second, size - kept.second);
            if (reads.budget) {
                reads.budget->wait(reads);
            }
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
            const auto reason = reason_phrase(status);
            const auto body = R"({"error":")" + reason + R"("})";
            auto text = std::make_shared<std::string>(
                "HTTP/1.1 " + std::to_string(status) + " " + reason +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
            asio::async_write(
                static_cast<asio::ip::tcp::socket&>(*this), asio::buffer(*text),
                [text, read](const std::error_code&, std::size_t) { (*read)(asio::error::connection_reset, 0); });
        };
        if (frames->writes > 0) {
            frames->after_writes = std::move(respond);
        } else {
            respond();
        }
    }

    // Each read while waiting for a request starts the idle limit anew; a
    // head begun has its total limit besides.
    void arm_idle_limit() {
        auto& timer = frames->idle;
        if (!timer) {
            timer.emplace(get_executor());
        }
        frames->owner = this;
        auto deadline = std::chrono::steady_clock::now() + idle_read_limit;
        if (frames->head_began) {
            deadline = std::min(deadline, *frames->head_began + head_time_limit);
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
        // When the request head under way began.
        std::optional<std::chrono::steady_clock::time_point> head_began;
        // Read, not yet handed on: at most one read's bytes.
        std::string pending;
        void stop_idle_limit() {
            owner = nullptr;
            if (idle) {
                idle->cancel();
            }
        }
        void note_head_progress() {
            if (!heads.in_head()) {
                head_began.reset();
            } else if (!head_began) {
                head_began = std::chrono::steady_clock::now();
            }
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
        // Charged for the frame under way before its length is known.
        std::size_t provisional{0};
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
                if (header_size == 0 && !begin_frame(data[i])) {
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
                std::uint64_t length = short_length;
                if (extended > 0) {
                    length = 0;
                    for (std::size_t b = 0; b < extended; ++b) {
                        length = (length << 8) | header[2 + b];
                    }
                }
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
        // budget. A data frame is charged the largest length until its own is
        // read; control frames are small and go through.
        bool begin_frame(std::uint8_t first) {
            constexpr std::uint8_t close_opcode = 0x8;
            const auto opcode = first & 0x0F;
            if (reads.closing) {
                swallowing = opcode != close_opcode;
                return true;
            }
            swallowing = false;
            if ((opcode & 0x8) != 0) {
                return true;
            }
            if (reads.budget && !reads.budget->admits(reads.held())) {
                return false;
            }
            provisional = max_ws_message;
            reads.charge(provisional);
            return true;
        }
    };
    static std::shared_ptr<frame_scanner> fresh() { return std::make_shared<frame_scanner>(); }

    std::shared_ptr<frame_scanner> frames = fresh();
};

inline bool guarded_socket::head_watch::finished() const {
    const auto frames = scanner.lock();
    return !frames || frames->active;
}

inline bool guarded_socket::head_watch::give_way() const {
    const auto frames = scanner.lock();
    if (!frames || frames->active || frames->owner == nullptr || frames->writes > 0 || !frames->pending.empty() ||
        !frames->heads.awaits_head()) {
        return false;
    }
    std::error_code ignored;
    frames->owner->asio::ip::tcp::socket::close(ignored);
    frames->stop_idle_limit();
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
    return restinio::impl::restinio_headers_complete_cb(parser);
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
