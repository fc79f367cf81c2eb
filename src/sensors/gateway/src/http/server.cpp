// The only translation unit that sees the HTTP library (slow to compile).
// The library uses asio functions that the project otherwise keeps out.
#undef ASIO_NO_DEPRECATED

#include "ostrel/gateway/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>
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
#include "ostrel/common/thread.hpp"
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

// A loopback API has a handful of clients; the cap bounds memory even where
// descriptors are plenty.
constexpr std::size_t connection_cap = 4096;

// Messages of one WebSocket connection handed over and not yet handled;
// reading that connection pauses at this count.
constexpr std::size_t max_messages_ahead = 4;

// Bytes of one WebSocket connection handed to the socket and not yet written:
// what waits behind them stays in the channel's queue, where a newer value of
// a device replaces the one queued.
constexpr std::size_t send_budget = 256 * 1024;
// The kernel's send buffer of a WebSocket connection (it doubles it). Left to
// grow, it holds megabytes: a client reading steadily but slowly then lags
// seconds behind in frames nothing can replace any more, and a write waiting
// behind them passes the library's write time limit, which closes the client
// as one that stopped reading.
constexpr int ws_socket_send_buffer = 256 * 1024;
// Frames gathered into one write.
constexpr std::size_t max_frames_per_write = 64;
// Queued frames that are never replaced (device adds and removes, replies):
// a client this far behind is closed.
constexpr std::size_t max_ordered_backlog = 8 * 1024 * 1024;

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
    // Made at each start and kept after the stop: channels, the charges of
    // their texts and the accessors reach them from other threads.
    std::shared_ptr<detail::shared_budget> budget; // WebSocket clients
    std::shared_ptr<detail::shared_budget> bodies; // request bodies being read

    restinio::request_handling_status_t handle(const restinio::request_handle_t& req);
    // 0 when the upgrade went through, else the status that refuses it.
    int upgrade(const restinio::request_handle_t& req, const http::request& request);
    void on_frame(const std::shared_ptr<ws_channel>& channel, const rws::message_handle_t& message);
    void closed(const std::shared_ptr<ws_channel>& channel);
};

class ws_channel final : public websocket_channel, public std::enable_shared_from_this<ws_channel> {
public:
    ws_channel(server::impl& owner, std::shared_ptr<asio::io_context> io)
        : owner(owner), io(std::move(io)), budget(owner.budget) {}

    std::uint64_t id() const override { return number; }

    void send(const std::string& text) override { send(std::make_shared<const std::string>(text)); }
    void send(std::shared_ptr<const std::string> text) override { queue(std::move(text), {}, false, false); }
    void send_latest(std::shared_ptr<const std::string> text, std::string key, bool replaceable) override {
        queue(std::move(text), std::move(key), replaceable, false);
    }
    void reply(const std::string& text) override {
        queue(std::make_shared<const std::string>(text), {}, false, true);
    }

    void close() override {
        if (!connected.load()) {
            return;
        }
        asio::post(*io, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->close_with(rws::status_code_t::normal_closure);
            }
        });
    }

    bool is_connected() const override { return connected.load(); }

    void received() override {
        std::size_t size = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!handed_sizes.empty()) {
                size = handed_sizes.front();
                handed_sizes.pop_front();
            }
        }
        if (const auto gate = reads.lock()) {
            gate->give_back(size);
        }
        if (handed_over.fetch_sub(1) == max_messages_ahead) {
            asio::post(*io, [weak = weak_from_this()] {
                const auto self = weak.lock();
                if (self && self->handed_over.load() < max_messages_ahead) {
                    if (const auto gate = self->reads.lock()) {
                        gate->release();
                    }
                }
            });
        }
    }

    // Server thread. Sends the close frame with `code` and reports the close.
    void close_with(rws::status_code_t code) {
        if (connected.load() && handle) {
            try {
                handle->send_message(rws::final_frame, rws::opcode_t::connection_close_frame,
                                     restinio::writable_item_t{rws::status_code_to_bin(code)});
            } catch (...) {
            }
            // A close we start reaches the message handler as nothing: report it here.
            owner.closed(shared_from_this());
        }
    }

    // Server thread: one message goes to the handler, its bytes still
    // counted until it is handled; reading pauses while the connection is
    // too far ahead.
    void hand_over(std::size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            handed_sizes.push_back(size);
        }
        if (handed_over.fetch_add(1) + 1 >= max_messages_ahead) {
            if (const auto gate = reads.lock()) {
                gate->hold();
            }
        }
    }

    // Server thread: frames from the queue to the connection, as many as the
    // budget allows, several to a write.
    void flush() {
        std::vector<std::shared_ptr<const std::string>> batch;
        while (connected.load() && connection && in_flight < send_budget) {
            batch.clear();
            // Charged in the shared budget until written, or until the
            // library drops the write with its connection.
            std::vector<std::shared_ptr<const void>> charges;
            std::size_t bytes = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                while (!outbox.empty() && batch.size() < max_frames_per_write &&
                       (batch.empty() || in_flight + bytes + outbox.front().text->size() <= send_budget)) {
                    auto& next = outbox.front();
                    queued_bytes -= next.text->size();
                    if (next.key.empty()) {
                        ordered_bytes -= next.text->size();
                    } else if (const auto found = latest.find(next.key);
                               found != latest.end() && found->second == first_sequence) {
                        latest.erase(found);
                    }
                    bytes += next.text->size();
                    batch.push_back(std::move(next.text));
                    charges.push_back(std::move(next.charge));
                    outbox.pop_front();
                    ++first_sequence;
                }
                // Past the budget the write's completion flushes again.
                flush_wanted = !outbox.empty();
                behind = in_flight + bytes >= send_budget && !outbox.empty();
                if (batch.empty()) {
                    return;
                }
            }
            restinio::writable_items_container_t items;
            items.reserve(batch.size() * 2);
            for (auto& text : batch) {
                items.emplace_back(
                    rws::impl::write_message_details(rws::final_frame, rws::opcode_t::text_frame, text->size()));
                items.emplace_back(std::move(text));
            }
            restinio::write_group_t group{std::move(items)};
            group.after_write_notificator([weak = weak_from_this(), bytes, charges = std::move(charges)](
                                              const asio::error_code&) {
                const auto channel = weak.lock();
                if (!channel) {
                    return;
                }
                asio::post(*channel->io, [weak, bytes] {
                    const auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    self->in_flight -= bytes;
                    self->flush();
                });
            });
            in_flight += bytes;
            connection->write_data(std::move(group), false);
        }
    }

    // Server thread: whether a pong may go out (a client that pings and does not read gets none).
    bool can_answer() const { return in_flight < send_budget; }

    // The connection is closed: what waits to be sent is let go.
    void drop_queued() {
        std::deque<outgoing> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dropped.swap(outbox);
            latest.clear();
            first_sequence += dropped.size();
            queued_bytes = 0;
            ordered_bytes = 0;
        }
    }

    server::impl& owner;
    // Shared: a channel may outlive the server's run; posting then goes
    // nowhere. Tasks hold the channel weakly, so that those left in a stopped
    // context do not keep it, and through it the context, alive for ever.
    std::shared_ptr<asio::io_context> io;
    const std::shared_ptr<detail::shared_budget> budget;
    // Server thread only, from here to `partial`.
    std::uint64_t number{0};
    rws::ws_handle_t handle;
    // The same connection, for writes of several frames at once.
    rws::impl::ws_connection_handle_t connection;
    // Goes with the connection, whoever else holds this channel: what it
    // charged is given back when its memory is freed.
    std::weak_ptr<detail::read_gate> reads;
    std::size_t in_flight{0}; // bytes handed to the connection, not yet written
    std::string partial;      // a fragmented message until its final frame
    std::atomic<bool> connected{true};
    std::atomic<std::size_t> handed_over{0};

private:
    struct outgoing {
        std::shared_ptr<const std::string> text;
        std::string key; // set when replaceable
        std::shared_ptr<const void> charge; // of the text in the shared budget
    };

    // A reply is held by its connection; any other frame is nobody's, so
    // that a client that sends nothing holds nothing.
    std::shared_ptr<const void> charge_of(const std::shared_ptr<const std::string>& text, bool owned) {
        if (owned) {
            if (const auto gate = reads.lock()) {
                if (auto charge = detail::shared_budget::hold_for(gate, text->size())) {
                    return charge;
                }
            }
        }
        return budget->hold_text(text);
    }

    // Any thread.
    void queue(std::shared_ptr<const std::string> text, std::string key, bool replaceable, bool owned) {
        if (!text || !connected.load()) {
            return;
        }
        bool post = false;
        bool overflow = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!connected.load()) {
                return; // closed meanwhile: its queue is let go already
            }
            if (replaceable && !key.empty()) {
                const auto found = latest.find(key);
                // A queue already a budget long counts as behind too: the server
                // thread may not have run yet to find the socket full.
                if (found != latest.end() && (behind || queued_bytes >= send_budget)) {
                    auto& queued = outbox[found->second - first_sequence];
                    queued_bytes = queued_bytes - queued.text->size() + text->size();
                    queued.charge = budget->hold_text(text);
                    queued.text = std::move(text);
                    return;
                }
                latest[key] = first_sequence + outbox.size();
            } else {
                latest.erase(key);
                key.clear();
                ordered_bytes += text->size();
                overflow = ordered_bytes > max_ordered_backlog;
            }
            queued_bytes += text->size();
            auto charge = charge_of(text, owned);
            outbox.push_back(outgoing{std::move(text), std::move(key), std::move(charge)});
            post = !std::exchange(flush_wanted, true);
        }
        if (overflow) {
            asio::post(*io, [weak = weak_from_this()] {
                const auto self = weak.lock();
                if (self && self->connected.load()) {
                    OSTREL_WARN("websocket connection({}) reads too slowly: closing", self->number);
                    self->close_with(rws::status_code_t::policy_violation);
                }
            });
        } else if (post) {
            asio::post(*io, [weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->flush();
                }
            });
        }
    }

    std::mutex mutex;
    // Guarded by the mutex, from here to the end.
    std::deque<outgoing> outbox;
    // Key of a queued replaceable frame -> its sequence number.
    std::unordered_map<std::string, std::uint64_t> latest;
    std::uint64_t first_sequence{0}; // of outbox.front()
    std::size_t ordered_bytes{0};
    std::size_t queued_bytes{0}; // of every frame in the outbox
    // Of the messages handed over and not yet handled, in their order.
    std::deque<std::size_t> handed_sizes;
    bool flush_wanted{false};
    // The client reads slower than frames come: queued updates are replaced.
    bool behind{false};
};

namespace {

// Reproduces the library's upgrade, keeping the connection (for batched
// writes) and the read gate of its socket.
template <typename Handler>
void upgrade_connection(restinio::request_t& req, ws_channel& channel, detail::shared_budget& budget, Handler handler) {
    using connection_t = restinio::impl::connection_t<traits>;
    using ws_connection_t = rws::impl::ws_connection_t<traits, Handler>;
    auto conn_ptr = std::move(restinio::impl::access_req_connection(req));
    if (!conn_ptr) {
        throw restinio::exception_t{"no connection for upgrade: already moved"};
    }
    auto& con = dynamic_cast<connection_t&>(*conn_ptr);
    auto internals = con.move_upgrade_internals();
    std::error_code ignored;
    internals.m_socket.set_option(asio::socket_base::send_buffer_size(ws_socket_send_buffer), ignored);
    const auto gate = internals.m_socket.gate();
    channel.reads = gate;
    budget.join(gate);
    auto ws_connection = std::make_shared<ws_connection_t>(con.connection_id(), std::move(internals.m_settings),
                                                           std::move(internals.m_socket),
                                                           std::move(internals.m_lifetime_monitor), std::move(handler));

    const auto digest = restinio::utils::sha1::make_digest(
        req.header().get_field(restinio::http_field::sec_websocket_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    restinio::http_response_header_t head{restinio::status_switching_protocols()};
    head.set_field(restinio::http_field::sec_websocket_accept,
                   restinio::utils::base64::encode(restinio::utils::sha1::to_string(digest)));
    head.set_field(restinio::http_field::upgrade, "websocket");
    head.connection(restinio::http_connection_header_t::upgrade);
    restinio::writable_items_container_t bufs;
    bufs.emplace_back(restinio::impl::create_header_string(
        head, restinio::impl::content_length_field_presence_t::skip_content_length));
    ws_connection->write_data(restinio::write_group_t{std::move(bufs)}, false);

    channel.connection = ws_connection;
    channel.handle = std::make_shared<rws::ws_t>(std::move(ws_connection), req.remote_endpoint());
    activate(*channel.handle);
}

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters and "==".
bool is_websocket_key(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    for (const auto c : key.substr(0, 22)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
            return false;
        }
    }
    // The last character carries 2 bits, the rest of it is zero.
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

} // namespace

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

    bool refused_upgrade = false;
    if (!too_large && ws != nullptr && contains_token(request.get_header("Upgrade"), "websocket") &&
        contains_token(request.get_header("Connection"), "upgrade") && is_allowed(request)) {
        const auto status = upgrade(req, request);
        if (status == 0) {
            return restinio::request_accepted();
        }
        ctx->response.status = status;
        refused_upgrade = true;
    }
    if (too_large || refused_upgrade) {
        if (too_large) {
            ctx->response.status = 413;
        }
        if (svc != nullptr && svc->errorHandler) {
            try {
                svc->errorHandler(ctx);
            } catch (...) {
                ctx->response.body.clear();
                ctx->response.shared_body.reset();
            }
        }
    } else if (svc != nullptr) {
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
    if (ctx->response.status == 426) {
        builder.append_header(restinio::http_field::sec_websocket_version, "13");
    }
    // The unread rest of a refused body cannot be told from a next request;
    // a refused upgrade leaves the client expecting another protocol.
    if (too_large || refused_upgrade) {
        builder.connection_close();
    }
    if (res.shared_body) {
        builder.set_body(restinio::writable_item_t{std::move(res.shared_body)});
    } else {
        builder.set_body(std::move(res.body));
    }
    return builder.done();
}

int server::impl::upgrade(const restinio::request_handle_t& req, const http::request& request) {
    const auto& path = request.path;
    if (request.get_header("Sec-WebSocket-Version") != "13") {
        return 426;
    }
    if (request.method != "GET" || !is_websocket_key(request.get_header("Sec-WebSocket-Key"))) {
        return 400;
    }
    auto channel = std::make_shared<ws_channel>(*this, io);
    std::weak_ptr<ws_channel> weak = channel;
    try {
        upgrade_connection(*req, *channel, *budget,
                           [this, weak](const rws::ws_handle_t&, const rws::message_handle_t& message) {
            if (auto self = weak.lock()) {
                on_frame(self, message);
            }
        });
    } catch (const std::exception& e) {
        OSTREL_WARN("websocket upgrade of path({}) failed: {}", path, e.what());
        return 500;
    }
    channel->number = channel->handle->connection_id();
    if (const auto gate = channel->reads.lock()) {
        gate->refused = [weak](std::uint16_t code) {
            if (const auto self = weak.lock(); self && self->connected.load()) {
                if (code == static_cast<std::uint16_t>(rws::status_code_t::too_big_message)) {
                    OSTREL_WARN("websocket connection({}) sent a message above {} bytes: closing", self->number,
                                detail::max_ws_message);
                } else if (code == static_cast<std::uint16_t>(rws::status_code_t::policy_violation)) {
                    OSTREL_WARN("websocket connection({}) holds more than its share of the {} bytes all clients may "
                                "hold while others wait: closing",
                                self->number, detail::ws_shared_budget);
                } else {
                    OSTREL_WARN("websocket connection({}) sent a malformed frame: closing", self->number);
                }
                self->close_with(static_cast<rws::status_code_t>(code));
            }
        };
    }
    channels[channel->number] = channel;
    if (ws->onopen) {
        ws->onopen(channel, path, request.params);
    }
    return 0;
}

void server::impl::on_frame(const std::shared_ptr<ws_channel>& channel, const rws::message_handle_t& message) {
    switch (message->opcode()) {
    case rws::opcode_t::text_frame:
    case rws::opcode_t::binary_frame:
    case rws::opcode_t::continuation_frame:
        if (channel->partial.size() + message->payload().size() > detail::max_ws_message) {
            OSTREL_WARN("websocket connection({}) sent a message above {} bytes: closing", channel->number,
                        detail::max_ws_message);
            channel->close_with(rws::status_code_t::too_big_message);
            break;
        }
        channel->partial += message->payload();
        if (message->is_final()) {
            std::string text;
            text.swap(channel->partial);
            if (channel->connected.load() && ws->onmessage) {
                channel->hand_over(text.size());
                ws->onmessage(channel, text);
            } else if (const auto gate = channel->reads.lock()) {
                gate->give_back(text.size());
            }
        }
        break;
    case rws::opcode_t::ping_frame:
        if (channel->connected.load() && channel->can_answer()) {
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
    // Dropping the handles releases the connection; its reads go on only to
    // find the client's close, until the close deadline. What it holds stays
    // charged until freed.
    channel->handle.reset();
    channel->connection.reset();
    channel->drop_queued();
    if (const auto gate = channel->reads.lock()) {
        gate->start_closing();
    }
}

server::server() : pimpl(std::make_unique<impl>()) {}

server::~server() { stop(); }

bool server::running() const { return pimpl->is_running.load(); }

std::size_t server::held_ws_bytes() const {
    return pimpl->budget ? pimpl->budget->total.load() : 0;
}

std::size_t server::held_body_bytes() const { return pimpl->bodies ? pimpl->bodies->total.load() : 0; }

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
    pimpl->budget = std::make_shared<detail::shared_budget>(pimpl->io, detail::ws_shared_budget,
                                                            detail::ws_shared_ceiling, detail::ws_max_evicting);
    // A body waiting for room while others have held more than their share
    // for a while has them closed, those that sent least first; nothing is
    // closed while none waits.
    pimpl->bodies = std::make_shared<detail::shared_budget>(pimpl->io, body_budget,
                                                            std::numeric_limits<std::size_t>::max(),
                                                            detail::body_max_evicting, detail::body_settle_time);
    auto& shares = asio::use_service<detail::server_shares>(*pimpl->io);
    shares.bodies = pimpl->bodies;
    shares.max_body_size = max_body_size;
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
                                              .max_url_size(detail::max_url_size)
                                              .max_field_name_size(detail::max_field_size)
                                              .max_field_value_size(detail::max_field_size)
                                              .max_field_count(detail::max_field_count)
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
        common::set_thread_name("http server");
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
            channel->close_with(rws::status_code_t::normal_closure);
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
