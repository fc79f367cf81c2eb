// The only translation unit that sees the HTTP library (slow to compile).
// The library uses asio functions that the project otherwise keeps out.
#undef ASIO_NO_DEPRECATED

#include "ostrel/gateway/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <restinio/all.hpp>
#include <restinio/websocket/websocket.hpp>

#include "acceptor.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/platform/descriptors.hpp"

namespace ostrel::gateway::http {

namespace {

namespace rws = restinio::websocket::basic;

using traits = detail::server_traits;
using http_server = restinio::http_server_t<traits>;

// Lets in-flight answers and close frames go out before the loop stops.
constexpr std::chrono::milliseconds stop_grace{100};

// Requests a client may send in one go before their answers.
constexpr std::size_t max_pipelined_requests = 16;

// A request head beyond these ends the connection; bodies have their own limit.
constexpr std::size_t max_url_size = 64 * 1024;
constexpr std::size_t max_field_size = 64 * 1024;
constexpr std::size_t max_field_count = 256;

// A loopback API has a handful of clients; the cap bounds memory even where
// descriptors are plenty.
constexpr std::size_t connection_cap = 4096;

// Keeps a quarter of the descriptors for everything else the process opens.
std::size_t connection_limit(std::size_t configured) {
    if (configured > 0) {
        return configured;
    }
    const auto descriptors = platform::descriptor_limit();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors / 4 * 3, 1, connection_cap));
}

bool contains_token(std::string value, std::string_view token) {
    for (auto& c : value) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return value.find(token) != std::string::npos;
}

} // namespace

class ws_channel;

struct server::impl {
    std::shared_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<http_server> http;
    std::thread worker;
    std::atomic<bool> is_running{false};

    const http::service* svc{nullptr};
    websocket_service* ws{nullptr};
    // Worker thread only.
    std::map<std::uint64_t, std::shared_ptr<ws_channel>> channels;

    restinio::request_handling_status_t handle(const restinio::request_handle_t& req);
    bool upgrade(const restinio::request_handle_t& req, const http::request& request);
    void on_frame(const std::shared_ptr<ws_channel>& channel, const rws::message_handle_t& message);
    void closed(const std::shared_ptr<ws_channel>& channel);
};

class ws_channel final : public websocket_channel, public std::enable_shared_from_this<ws_channel> {
public:
    ws_channel(server::impl& owner, std::shared_ptr<asio::io_context> io) : owner(owner), io(std::move(io)) {}

    std::uint64_t id() const override { return number; }

    void send(const std::string& text) override { send(std::make_shared<const std::string>(text)); }

    void send(std::shared_ptr<const std::string> text) override {
        if (!connected.load()) {
            return;
        }
        asio::post(*io, [self = shared_from_this(), text = std::move(text)] {
            if (self->connected.load() && self->handle) {
                try {
                    self->handle->send_message(rws::final_frame, rws::opcode_t::text_frame,
                                               restinio::writable_item_t{text});
                } catch (...) {
                }
            }
        });
    }

    void close() override {
        if (!connected.load()) {
            return;
        }
        asio::post(*io, [self = shared_from_this()] {
            if (self->connected.load() && self->handle) {
                // A close we start reaches the message handler as nothing: report it here.
                self->handle->shutdown();
                self->owner.closed(self);
            }
        });
    }

    bool is_connected() const override { return connected.load(); }

    server::impl& owner;
    // Shared: a channel may outlive the server's run; posting then goes nowhere.
    std::shared_ptr<asio::io_context> io;
    std::uint64_t number{0};
    rws::ws_handle_t handle;
    std::atomic<bool> connected{true};
    std::string partial; // a fragmented message until its final frame
};

restinio::request_handling_status_t server::impl::handle(const restinio::request_handle_t& req) {
    auto ctx = std::make_shared<context>();
    auto& request = ctx->request;
    const auto& header = req->header();
    request.method = header.method().c_str();
    request.path = std::string(header.path());
    request.query = std::string(header.query());
    // Its body was never kept: the answer is 413, and the unread rest of it
    // cannot be told from a next request, so the connection closes.
    const bool too_large = header.has_field(detail::body_too_large_field);
    header.for_each_field([&request](const restinio::http_header_field_t& field) {
        request.headers.emplace_back(field.name(), field.value());
    });
    request.body = req->body();
    request.params = parse_query(request.query);

    if (too_large) {
        ctx->response.status = 413;
        if (svc != nullptr && svc->errorHandler) {
            try {
                svc->errorHandler(ctx);
            } catch (...) {
                ctx->response.body.clear();
                ctx->response.shared_body.reset();
            }
        }
    } else {
        if (ws != nullptr && contains_token(request.get_header("Upgrade"), "websocket") &&
            contains_token(request.get_header("Connection"), "upgrade") && is_allowed(request) &&
            upgrade(req, request)) {
            return restinio::request_accepted();
        }
        if (svc != nullptr) {
            dispatch(*svc, ctx);
        } else {
            ctx->response.status = 503;
        }
    }

    auto& res = ctx->response;
    if (res.status < 100 || res.status > 999) {
        res.status = 500;
    }
    auto builder = req->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(res.status)}, reason_phrase(res.status)});
    if (!res.content_type.empty()) {
        builder.append_header(restinio::http_field::content_type, res.content_type);
    }
    if (too_large) {
        builder.connection_close();
    }
    if (res.shared_body) {
        builder.set_body(restinio::writable_item_t{std::move(res.shared_body)});
    } else {
        builder.set_body(std::move(res.body));
    }
    return builder.done();
}

bool server::impl::upgrade(const restinio::request_handle_t& req, const http::request& request) {
    const auto& path = request.path;
    auto channel = std::make_shared<ws_channel>(*this, io);
    std::weak_ptr<ws_channel> weak = channel;
    try {
        channel->handle = rws::upgrade<traits>(
            *req, rws::activation_t::immediate,
            [this, weak](const rws::ws_handle_t&, const rws::message_handle_t& message) {
                if (auto self = weak.lock()) {
                    on_frame(self, message);
                }
            });
    } catch (const std::exception& e) {
        OSTREL_WARN("websocket upgrade of path({}) failed: {}", path, e.what());
        return false;
    }
    channel->number = channel->handle->connection_id();
    channels[channel->number] = channel;
    if (ws->onopen) {
        ws->onopen(channel, path, request.params);
    }
    return true;
}

void server::impl::on_frame(const std::shared_ptr<ws_channel>& channel, const rws::message_handle_t& message) {
    switch (message->opcode()) {
    case rws::opcode_t::text_frame:
    case rws::opcode_t::binary_frame:
    case rws::opcode_t::continuation_frame:
        if (channel->partial.size() + message->payload().size() > detail::max_ws_message) {
            OSTREL_WARN("websocket connection({}) sent a message above {} bytes: closing", channel->number,
                        detail::max_ws_message);
            channel->handle->shutdown();
            closed(channel);
            break;
        }
        channel->partial += message->payload();
        if (message->is_final()) {
            std::string text;
            text.swap(channel->partial);
            if (channel->connected.load() && ws->onmessage) {
                ws->onmessage(channel, text);
            }
        }
        break;
    case rws::opcode_t::ping_frame:
        if (channel->connected.load()) {
            channel->handle->send_message(rws::final_frame, rws::opcode_t::pong_frame,
                                          restinio::writable_item_t{message->payload()});
        }
        break;
    case rws::opcode_t::connection_close_frame: closed(channel); break;
    default: break;
    }
}

void server::impl::closed(const std::shared_ptr<ws_channel>& channel) {
    if (!channel->connected.exchange(false)) {
        return;
    }
    channels.erase(channel->number);
    if (ws->onclose) {
        ws->onclose(channel);
    }
    // Dropping the handle releases the connection.
    channel->handle.reset();
}

server::server() : pimpl(std::make_unique<impl>()) {}

server::~server() { stop(); }

bool server::running() const { return pimpl->is_running.load(); }

bool server::start(std::string& error) {
    if (pimpl->is_running.load()) {
        error = "the server runs already";
        return false;
    }
    // Port 0 would bind a random port that nobody is told about.
    if (port < 1 || port > 65535) {
        error = "port out of range 1 to 65535";
        return false;
    }
    pimpl->svc = service;
    pimpl->ws = ws_service;
    pimpl->io = std::make_shared<asio::io_context>(1);
    try {
        auto* self = pimpl.get();
        pimpl->http = std::make_unique<http_server>(
            restinio::external_io_context(*pimpl->io),
            restinio::server_settings_t<traits>{}
                .address(host)
                .port(static_cast<std::uint16_t>(port))
                .max_parallel_connections(connection_limit(max_connections))
                .max_pipelined_requests(max_pipelined_requests)
                .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                              .max_url_size(max_url_size)
                                              .max_field_name_size(max_field_size)
                                              .max_field_value_size(max_field_size)
                                              .max_field_count(max_field_count)
                                              .max_body_size(max_body_size))
                .request_handler([self](restinio::request_handle_t req) { return self->handle(req); }));
        // Binds here, so a taken port is reported before anything runs.
        pimpl->http->open_sync();
    } catch (const std::exception& e) {
        error = e.what();
        pimpl->http.reset();
        pimpl->io.reset();
        return false;
    }
    pimpl->work.emplace(asio::make_work_guard(*pimpl->io));
    pimpl->is_running.store(true);
    pimpl->worker = std::thread([io = pimpl->io] {
        try {
            io->run();
        } catch (const std::exception& e) {
            OSTREL_ERROR("http server thread stopped by: {}", e.what());
        }
    });
    return true;
}

void server::stop() {
    if (!pimpl->worker.joinable()) {
        return;
    }
    auto* self = pimpl.get();
    asio::post(*pimpl->io, [self] {
        try {
            self->http->close_sync();
        } catch (...) {
        }
        auto open = self->channels;
        for (auto& [id, channel] : open) {
            if (channel->handle) {
                channel->handle->shutdown();
            }
            self->closed(channel);
        }
        self->work.reset();
        auto timer = std::make_shared<asio::steady_timer>(*self->io, stop_grace);
        timer->async_wait([self, timer](const std::error_code&) { self->io->stop(); });
    });
    pimpl->worker.join();
    // The library server first: its acceptor belongs to the context.
    pimpl->http.reset();
    pimpl->channels.clear();
    pimpl->io.reset();
    pimpl->is_running.store(false);
}

} // namespace ostrel::gateway::http
