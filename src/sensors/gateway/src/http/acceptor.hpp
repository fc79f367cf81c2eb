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
#include <climits>
#include <cstring>
#include <cstddef>
#include <memory>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <restinio/all.hpp>

#include "ostrel/common/log.hpp"

namespace ostrel::gateway::http::detail {

// Only the parser callbacks differ from the library's default mapper.
struct body_limited_methods : restinio::default_http_methods_t {};

struct server_traits : restinio::single_thread_traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t> {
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
    acceptor_t(Settings& settings, asio::io_context& io, connection_factory_shared_ptr_t connection_factory,
               logger_t&)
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
                accept_next();  // the client left before it was taken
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
            return;  // gone already
        }
        try {
            factory->create_new_connection(std::move(socket), std::move(remote), counted{connections})->init();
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
