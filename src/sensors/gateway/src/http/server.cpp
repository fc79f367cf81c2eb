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

#include "ostrel/common/log.hpp"

namespace ostrel::gateway::http {

namespace {

namespace rws = restinio::websocket::basic;

// The largest WebSocket frame, and message, a client may send; commands are a
// few hundred bytes.
constexpr std::size_t max_ws_message = 1 << 20;

// The library allocates (and zero-fills) a frame's whole announced length
// before reading its payload, so one 14-byte header could claim a terabyte.
// This socket watches the frame headers of a connection once it has answered
// an upgrade with 101 and fails the read of a frame announced above the limit;
// the library then drops the connection.
class guarded_socket : public asio::ip::tcp::socket {
public:
    explicit guarded_socket(asio::io_context& io) : asio::ip::tcp::socket(io) {}
    // The scanner goes with the connection; the moved-from socket (the
    // acceptor reuses its slots) starts afresh.
    guarded_socket(guarded_socket&& other) noexcept
        : asio::ip::tcp::socket(std::move(other)), frames(std::exchange(other.frames, fresh())) {}
    guarded_socket& operator=(guarded_socket&& other) noexcept {
        asio::ip::tcp::socket::operator=(std::move(other));
        frames = std::exchange(other.frames, fresh());
        return *this;
    }

    template <typename Buffers, typename Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return asio::ip::tcp::socket::async_read_some(
            buffers, [frames = frames, buffers, handler = std::forward<Handler>(handler)](
                         std::error_code error, std::size_t size) mutable {
                if (!error && frames->active && !frames->scan(buffers, size)) {
                    error = asio::error::message_size;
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
        return asio::ip::tcp::socket::async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    // Shared with pending reads, which may outlive a move of the socket.
    struct frame_scanner {
        bool active{false};
        bool refused{false};
        std::uint64_t payload_left{0};
        std::uint8_t header[14]{};
        std::size_t header_size{0};

        template <typename Buffers>
        bool scan(const Buffers& buffers, std::size_t size) {
            for (auto it = asio::buffer_sequence_begin(buffers); size > 0 && it != asio::buffer_sequence_end(buffers);
                 ++it) {
                const asio::const_buffer buffer(*it);
                const auto count = std::min(size, buffer.size());
                if (!scan(static_cast<const std::uint8_t*>(buffer.data()), count)) {
                    return false;
                }
                size -= count;
            }
            return true;
        }

        bool scan(const std::uint8_t* data, std::size_t size) {
            for (std::size_t i = 0; i < size && !refused;) {
                if (payload_left > 0) {
                    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, size - i));
                    payload_left -= skip;
                    i += skip;
                    continue;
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
                if (length > max_ws_message) {
                    refused = true;
                    break;
                }
                payload_left = length;
                header_size = 0;
            }
            return !refused;
        }
    };
    static std::shared_ptr<frame_scanner> fresh() { return std::make_shared<frame_scanner>(); }

    std::shared_ptr<frame_scanner> frames = fresh();
};

using traits = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                  restinio::details::autodetect_request_handler_type, restinio::noop_strand_t,
                                  guarded_socket>;
using http_server = restinio::http_server_t<traits>;

// Lets in-flight answers and close frames go out before the loop stops.
constexpr std::chrono::milliseconds stop_grace{100};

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
    std::string partial;  // a fragmented message until its final frame
};

restinio::request_handling_status_t server::impl::handle(const restinio::request_handle_t& req) {
    auto ctx = std::make_shared<context>();
    auto& request = ctx->request;
    const auto& header = req->header();
    request.method = header.method().c_str();
    request.path = std::string(header.path());
    request.query = std::string(header.query());
    header.for_each_field([&request](const restinio::http_header_field_t& field) {
        request.headers.emplace_back(field.name(), field.value());
    });
    request.body = req->body();
    request.params = parse_query(request.query);

    if (ws != nullptr && contains_token(request.get_header("Upgrade"), "websocket") &&
        contains_token(request.get_header("Connection"), "upgrade") && is_allowed(request)) {
        if (upgrade(req, request)) {
            return restinio::request_accepted();
        }
    }

    if (svc != nullptr) {
        dispatch(*svc, ctx);
    } else {
        ctx->response.status = 503;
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
    builder.set_body(std::move(res.body));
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
        if (channel->partial.size() + message->payload().size() > max_ws_message) {
            OSTREL_WARN("websocket connection({}) sent a message above {} bytes: closing", channel->number,
                        max_ws_message);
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
    case rws::opcode_t::connection_close_frame:
        closed(channel);
        break;
    default:
        break;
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
