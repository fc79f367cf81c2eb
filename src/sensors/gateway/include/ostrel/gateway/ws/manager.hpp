#pragma once

// The WebSocket server side: accepts the connections the HTTP server hands to
// `service`, routes each by its request path, keeps the client table, fans
// every vault event out to the connected clients and keeps the computer
// awake while any client is connected.
//
// Threads: constructor, init, start and stop on the harness thread; the
// `service` callbacks on the HTTP server's worker thread (they only copy and
// post); send from any thread (posts); everything else, the client table
// included, on the executor (the "ws thread").
//
// The opens, messages and closes of the clients wait in one queue per client
// and are taken in turns, a bounded amount of work per turn, so that events
// to send and new clients are not kept waiting behind a client that sends
// much. At a client's close, and at stop, messages still waiting are dropped
// unhandled (the channel is told each was received, so that it frees them).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/websocket.hpp"
#include "ostrel/gateway/ws/handle.hpp"
#include "ostrel/gateway/ws/route_handlers.hpp"
#include "ostrel/gateway/ws/router.hpp"
#include "ostrel/gateway/ws/routes/exhaustive.hpp"
#include "ostrel/gateway/ws/usb.hpp"
#include "ostrel/gateway/ws/varnholt.hpp"

namespace ostrel::common {
class recurrent_timer;
}

namespace ostrel::gateway::ws {

namespace detail {

// Everything of the manager that does not depend on its route classes.
class manager_core : public std::enable_shared_from_this<manager_core> {
public:
    // Create with std::make_shared (of the derived manager).
    manager_core(asio::any_io_executor executor, std::uint64_t max_number_drifts,
                 std::chrono::milliseconds min_interval, std::chrono::milliseconds update_interval);
    ~manager_core();

    manager_core(const manager_core&) = delete;
    manager_core& operator=(const manager_core&) = delete;

    bool start();
    // Posts the closing of every client; join the executor afterwards.
    void stop();

    // Pushes each serialised event of the list to every connected client, in
    // order, with one post for the whole list; the one text is shared by all
    // clients. Any thread; returns at once.
    void send(handle::event_list texts);

    // The HTTP server hands its WebSocket connections to these callbacks.
    http::websocket_service service;

protected:
    // Stores the managers, creates the update timer and sets the service callbacks.
    bool init_core(const std::shared_ptr<sleep::manager>& sleep, const std::shared_ptr<vault::manager>& vault);
    // Checks that every route has its five handlers; sets initialized.
    bool check_routes();

    // Filled by the router during init, unchanged afterwards.
    route_table routes;
    // Set by init. Weak: the vault's event handle owns this manager.
    std::shared_ptr<sleep::manager> sleep;
    std::weak_ptr<vault::manager> vault;

private:
    struct client_entry {
        channel_ptr channel;
        const route_handlers* handlers;
        bool warned_not_connected{false};
    };

    // What a client did, waiting for the "ws thread".
    struct client_event {
        enum class kind { open, message, close } what;
        std::string text; // the path of an open, a message
        std::map<std::string, std::string> query;
    };
    struct client_inbox {
        channel_ptr channel;
        std::deque<client_event> events;
        bool in_turns{false};
    };

    // HTTP server thread: queues an event and makes sure a turn comes. A
    // close drops the client's messages still waiting, unhandled.
    void enqueue(const channel_ptr& channel, client_event event);
    // "ws thread": one event of each client with some, in turn, up to the bound of a turn.
    void take_turn();
    // Under inbox_mutex: drops the messages waiting in `inbox`; how many.
    static std::size_t drop_messages(client_inbox& inbox);
    void post_turn();

    void on_open(const channel_ptr& channel, const std::string& path, const std::map<std::string, std::string>& query);
    void on_receive(const channel_ptr& channel, const std::string& message);
    void on_close(const channel_ptr& channel);
    // Sent as it came; read as JSON only for a route that is not pass-through.
    void broadcast(const std::shared_ptr<const std::string>& text);
    void tick();
    void close_all();

    // Set before start.
    std::uint64_t max_number_drifts;
    std::chrono::milliseconds min_interval;
    std::chrono::milliseconds update_interval;
    asio::any_io_executor executor;
    // Harness thread only.
    bool initialized{false};
    bool started{false};
    std::shared_ptr<common::recurrent_timer> timer;
    // "ws thread" only; keyed by the decimal connection id.
    std::map<std::string, client_entry> clients;

    // Set by stop: messages are dropped from then on.
    std::atomic<bool> stopping{false};
    std::mutex inbox_mutex;
    // Guarded by inbox_mutex, from here to the end. Every client with an event
    // not yet handled, by connection id; a client leaves with its close.
    std::unordered_map<std::uint64_t, std::shared_ptr<client_inbox>> inboxes;
    // Clients with events, in the order of their turns.
    std::deque<std::shared_ptr<client_inbox>> turns;
    bool turn_posted{false};
};

} // namespace detail

template <typename... Routes>
class manager : public detail::manager_core {
public:
    using detail::manager_core::manager_core;

    // `usb_manager` left empty drops the device commands that pass their
    // checks; `varnholt_manager` left empty answers "add_varnholt_client" as a
    // hub that could not be connected.
    bool init(std::shared_ptr<sleep::manager> sleep_manager, std::shared_ptr<vault::manager> vault_manager,
              usb_link usb_manager = {}, varnholt_link varnholt_manager = {}) {
        if (!init_core(sleep_manager, vault_manager)) {
            return false;
        }
        if (!router.init(routes, sleep_manager, vault_manager, usb_manager, varnholt_manager)) {
            OSTREL_WARN("failed to initialize WS routes");
            return false;
        }
        return check_routes();
    }

private:
    ws::router<Routes...> router;
};

// The one instance the service runs.
using service_manager = manager<routes::v3_8_0, routes::v3_8_1>;

} // namespace ostrel::gateway::ws
