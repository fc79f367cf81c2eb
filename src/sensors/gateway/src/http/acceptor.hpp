#pragma once

// The listening side of the HTTP server, put in place of the library's own
// through specialisations for the server's traits type. Included by server.cpp
// only, after the library.
//
// The library's acceptor stops accepting for good after the first failed
// accept (no descriptor left, for one), and it has no limit that closes
// connections beyond a count. This one re-arms after every failure (after a
// pause, so that connections can end and give descriptors back) and closes at
// once every connection beyond `max_parallel_connections`.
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
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <restinio/all.hpp>

#include "head_check.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http::detail {

// The largest WebSocket frame, and message, a client may send; commands are a
// few hundred bytes.
constexpr std::size_t max_ws_message = 1 << 20;

// How long an HTTP connection may send nothing while the server waits for a
// request (a new one, or the rest of one): idle connections would otherwise
// hold their place under the connection cap for the library's minute. A
// client that keeps sending, however slowly, is not cut.
constexpr std::chrono::seconds idle_read_limit{10};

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
// client whose messages wait for their handler is slowed here (TCP then slows
// the client) instead of queueing without end. A held read waits on a timer,
// so that a connection that ends meanwhile is freed with its context.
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

    // Server thread only, like every read.
    class read_gate {
    public:
        // Told the close code (1009, 1002) of a frame that is refused unread.
        std::function<void(std::uint16_t code)> refused;

        void hold() { held = true; }
        void release() {
            held = false;
            if (parked) {
                parked->cancel();
            }
        }

    private:
        friend class guarded_socket;
        asio::any_io_executor parked_executor() { return parked->get_executor(); }
        bool held{false};
        std::optional<asio::steady_timer> parked;
    };

    // The gate of this connection's reads; server thread, before the first WebSocket read.
    std::shared_ptr<read_gate> gate() {
        if (!frames->reads.parked) {
            frames->reads.parked.emplace(get_executor());
        }
        return std::shared_ptr<read_gate>(frames, &frames->reads);
    }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (frames->reads.held && frames->reads.parked && is_open()) {
            auto& timer = frames->reads.parked;
            timer->expires_at(asio::steady_timer::time_point::max());
            // The handler owns the connection, and so this socket.
            timer->async_wait([this, buffers, handler = std::forward<Handler>(handler)](
                                  const std::error_code&) mutable { async_read_some(buffers, std::move(handler)); });
            return;
        }
        if (!frames->active) {
            if (!frames->pending.empty()) {
                // The next request of a pipelined write, already read.
                const asio::mutable_buffer first(*asio::buffer_sequence_begin(buffers));
                const auto size = std::min(first.size(), frames->pending.size());
                std::memcpy(first.data(), frames->pending.data(), size);
                frames->pending.erase(0, size);
                asio::post(get_executor(), [this, buffers, size, handler = std::forward<Handler>(handler)]() mutable {
                    hand_on_head_bytes(buffers, size, std::move(handler));
                });
                return;
            }
            if (frames->heads.status != 0) {
                refuse_request(std::forward<Handler>(handler));
                return;
            }
            arm_idle_limit();
        }
        asio::ip::tcp::socket::async_read_some(
            buffers, [this, frames = frames, buffers,
                      handler = std::forward<Handler>(handler)](std::error_code error, std::size_t size) mutable {
                if (!error && !frames->active && size > 0) {
                    hand_on_head_bytes(buffers, size, std::move(handler));
                    return;
                }
                if (!error && frames->active) {
                    const bool first = frames->refusal == 0;
                    const auto kept = frames->scan(buffers, size);
                    if (frames->refusal != 0) {
                        if (first && frames->reads.refused) {
                            // What came before the frame is handled; the
                            // close frame goes out before the next read.
                            frames->reads.held = true;
                            asio::post(frames->reads.parked_executor(),
                                       [frames, code = frames->refusal] { frames->reads.refused(code); });
                            size = kept;
                        } else {
                            error = asio::error::message_size;
                        }
                    }
                }
                handler(error, size);
            });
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
    // The library is handed one request at a time: it answers up to 16
    // pipelined requests found in one read, then drops the connection. What
    // follows the first request waits here for the next read.
    template <typename Buffers, typename Handler>
    void hand_on_head_bytes(const Buffers& buffers, std::size_t size, Handler&& handler) {
        const asio::mutable_buffer first(*asio::buffer_sequence_begin(buffers));
        const auto* data = static_cast<const char*>(first.data());
        const auto kept = frames->heads.check(data, size);
        if (frames->heads.status != 0) {
            refuse_request(std::forward<Handler>(handler));
            return;
        }
        frames->pending.assign(data + kept, size - kept);
        handler(std::error_code{}, kept);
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

    // Each read while waiting for a request starts the limit anew.
    void arm_idle_limit() {
        auto& timer = frames->idle;
        if (!timer) {
            timer.emplace(get_executor());
        }
        frames->owner = this;
        timer->expires_after(idle_read_limit);
        timer->async_wait([frames = frames](const std::error_code& error) {
            if (error || frames->owner == nullptr || frames->active) {
                return;
            }
            if (frames->writes > 0) {
                frames->owner->arm_idle_limit(); // still answering: a slow reader has the write limit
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
        std::string pending; // read, not yet handed on; at most one read's bytes
        void stop_idle_limit() {
            owner = nullptr;
            if (idle) {
                idle->cancel();
            }
        }

        bool active{false};
        // The close code of the first refused frame; nothing after it is scanned.
        std::uint16_t refusal{0};
        std::uint64_t payload_left{0};
        std::uint8_t header[14]{};
        std::size_t header_size{0};
        read_gate reads;

        // The bytes of the read that come before a refused frame's header.
        template <typename Buffers>
        std::size_t scan(const Buffers& buffers, std::size_t size) {
            std::size_t kept = 0;
            for (auto it = asio::buffer_sequence_begin(buffers); size > 0 && it != asio::buffer_sequence_end(buffers);
                 ++it) {
                const asio::const_buffer buffer(*it);
                const auto count = std::min(size, buffer.size());
                kept += scan(static_cast<const std::uint8_t*>(buffer.data()), count);
                if (refusal != 0) {
                    break;
                }
                size -= count;
            }
            return kept;
        }

        std::size_t scan(const std::uint8_t* data, std::size_t size) {
            if (refusal != 0) {
                return 0;
            }
            std::size_t header_start = 0;
            for (std::size_t i = 0; i < size;) {
                if (payload_left > 0) {
                    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, size - i));
                    payload_left -= skip;
                    i += skip;
                    continue;
                }
                if (header_size == 0) {
                    header_start = i;
                }
                header[header_size++] = data[i++];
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
                if (length > max_ws_message) {
                    refusal = 1009; // message too big
                } else if ((header[0] & 0x0F) == close_opcode && length == 1) {
                    refusal = 1002; // a close payload is empty or starts with a 2-byte code
                }
                if (refusal != 0) {
                    // A header begun in an earlier read: that read's bytes are handed over already.
                    return header_size > i ? 0 : header_start;
                }
                payload_left = length;
                header_size = 0;
            }
            return size;
        }
    };
    static std::shared_ptr<frame_scanner> fresh() { return std::make_shared<frame_scanner>(); }

    std::shared_ptr<frame_scanner> frames = fresh();
};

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
        if (connections->load() >= max_connections) {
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
            factory
                ->create_new_connection(ostrel::gateway::http::detail::guarded_socket(std::move(socket)),
                                        std::move(remote), counted{connections})
                ->init();
        } catch (const std::exception& e) {
            OSTREL_WARN("http server failed to set up a connection: {}", e.what());
        }
    }

    using counted = ostrel::gateway::http::detail::counted_connection;

    asio::ip::tcp::endpoint endpoint;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
    asio::io_context::executor_type executor;
    connection_factory_shared_ptr_t factory;
    const std::size_t max_connections;
    // Shared with the connections, which may outlive the acceptor.
    std::shared_ptr<std::atomic<std::size_t>> connections = std::make_shared<std::atomic<std::size_t>>(0);
    bool failing{false};
    bool at_limit{false};
};

} // namespace impl

} // namespace restinio
