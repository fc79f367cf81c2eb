#include "ostrel/gateway/ws/manager.hpp"

#include <optional>
#include <vector>
#include <utility>

#include <asio/post.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/sleep/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/gateway/ws/events.hpp"

namespace ostrel::gateway::ws::detail {

namespace {

// The work of one turn of the "ws thread" on client events: at least one
// event, then events while fewer than this many and this many message bytes
// were handled. Other tasks (events to send, stops) run between turns.
constexpr std::size_t max_events_per_turn = 64;
constexpr std::size_t max_bytes_per_turn = 1024 * 1024;

} // namespace

manager_core::manager_core(asio::any_io_executor executor_, std::uint64_t max_number_drifts_,
                           std::chrono::milliseconds min_interval_, std::chrono::milliseconds update_interval_)
    : max_number_drifts(max_number_drifts_),
      min_interval(min_interval_),
      update_interval(update_interval_),
      executor(std::move(executor_)) {}

manager_core::~manager_core() {
    // No owning reference can be taken any more, so nothing is posted: a
    // manager released while started stops its timer and closes its clients
    // here. Tasks still queued hold it weakly and find it gone.
    if (started) {
        started = false;
        timer->stop();
        close_all();
    }
}

bool manager_core::init_core(const std::shared_ptr<sleep::manager>& sleep_manager,
                             const std::shared_ptr<vault::manager>& vault_manager) {
    if (initialized) {
        OSTREL_WARN("WS manager is already initialized");
        return false;
    }
    sleep = sleep_manager;
    vault = vault_manager;

    // Period = the small minimum interval, gap = the update interval: a fixed
    // pause between ticks.
    const std::weak_ptr<manager_core> weak = weak_from_this();
    timer = std::make_shared<common::recurrent_timer>(executor, "ws client update", max_number_drifts, min_interval,
                                                      update_interval, false, [weak] {
                                                          if (auto self = weak.lock()) {
                                                              self->tick();
                                                          }
                                                      });

    // The server holds the service, which lives inside this manager: the
    // callbacks and their tasks hold it weakly, so that neither the manager
    // owns itself nor a task left in a joined executor keeps it alive.
    service.onopen = [weak](const channel_ptr& channel, const std::string& path,
                            const std::map<std::string, std::string>& query) {
        if (const auto self = weak.lock()) {
            self->enqueue(channel, client_event{client_event::kind::open, http::unescape(path, true), query});
        }
    };
    service.onmessage = [weak](const channel_ptr& channel, const std::string& message) {
        if (const auto self = weak.lock()) {
            self->enqueue(channel, client_event{client_event::kind::message, message, {}});
        }
    };
    service.onclose = [weak](const channel_ptr& channel) {
        if (const auto self = weak.lock()) {
            self->enqueue(channel, client_event{client_event::kind::close, {}, {}});
        }
    };
    return true;
}

void manager_core::enqueue(const channel_ptr& channel, client_event event) {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        if (event.what == client_event::kind::message && stopping.load()) {
            dropped = 1;
        } else {
            auto& inbox = inboxes[channel->id()];
            if (!inbox) {
                inbox = std::make_shared<client_inbox>();
                inbox->channel = channel;
            }
            if (event.what == client_event::kind::close) {
                // Nobody is there to answer: the messages still waiting are
                // dropped unread, and their memory with them.
                dropped = drop_messages(*inbox);
            }
            inbox->events.push_back(std::move(event));
            if (!inbox->in_turns) {
                inbox->in_turns = true;
                turns.push_back(inbox);
            }
            if (!std::exchange(turn_posted, true)) {
                post_turn();
            }
        }
    }
    // Reported as handled, so that the server frees what they held.
    for (std::size_t i = 0; i < dropped; ++i) {
        channel->received();
    }
}

std::size_t manager_core::drop_messages(client_inbox& inbox) {
    return std::erase_if(inbox.events, [](const client_event& e) { return e.what == client_event::kind::message; });
}

void manager_core::post_turn() {
    asio::post(executor, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->take_turn();
        }
    });
}

void manager_core::take_turn() {
    std::size_t events = 0;
    std::size_t bytes = 0;
    while (true) {
        std::shared_ptr<client_inbox> inbox;
        client_event event;
        std::vector<std::pair<channel_ptr, std::size_t>> dropped;
        {
            std::lock_guard<std::mutex> lock(inbox_mutex);
            if (stopping.load()) {
                for (const auto& waiting : turns) {
                    if (const auto count = drop_messages(*waiting)) {
                        dropped.emplace_back(waiting->channel, count);
                    }
                }
            }
            while (!turns.empty() && turns.front()->events.empty()) {
                turns.front()->in_turns = false;
                turns.pop_front();
            }
            if (turns.empty()) {
                turn_posted = false;
            } else if (events >= max_events_per_turn || bytes >= max_bytes_per_turn) {
                // The next turn queues behind whatever came meanwhile.
                post_turn();
            } else {
                inbox = turns.front();
                turns.pop_front();
                event = std::move(inbox->events.front());
                inbox->events.pop_front();
                if (event.what == client_event::kind::close) {
                    inboxes.erase(inbox->channel->id());
                }
                if (inbox->events.empty()) {
                    inbox->in_turns = false;
                } else {
                    turns.push_back(inbox);
                }
            }
        }
        for (const auto& [channel, count] : dropped) {
            for (std::size_t i = 0; i < count; ++i) {
                channel->received();
            }
        }
        if (!inbox) {
            return;
        }
        ++events;
        switch (event.what) {
        case client_event::kind::open: on_open(inbox->channel, event.text, event.query); break;
        case client_event::kind::message:
            bytes += event.text.size();
            on_receive(inbox->channel, event.text);
            inbox->channel->received();
            break;
        case client_event::kind::close: on_close(inbox->channel); break;
        }
    }
}

bool manager_core::check_routes() {
    for (const auto& [path, handlers] : routes) {
        const std::pair<bool, const char*> present[] = {
            {static_cast<bool>(handlers.on_open), "on_open"},
            {static_cast<bool>(handlers.on_receive), "on_receive"},
            {static_cast<bool>(handlers.on_close), "on_close"},
            {static_cast<bool>(handlers.on_send), "on_send"},
            {static_cast<bool>(handlers.on_send_triage), "on_send_triage"},
        };
        bool complete = true;
        for (const auto& [set, name] : present) {
            if (!set) {
                OSTREL_WARN("ws: route({}) missing {} handler", path, name);
                complete = false;
            }
        }
        if (!complete) {
            return false;
        }
    }
    initialized = true;
    return true;
}

bool manager_core::start() {
    if (!initialized) {
        OSTREL_WARN("WS manager is not initialized");
        return false;
    }
    if (started) {
        OSTREL_WARN("WS manager is already started");
        return false;
    }
    if (!timer->start()) {
        OSTREL_WARN("failed to start ws update timer");
        return false;
    }
    started = true;
    OSTREL_INFO("ws manager started");
    return true;
}

void manager_core::stop() {
    if (!started) {
        return;
    }
    started = false;
    stopping.store(true);
    asio::post(executor, [self = shared_from_this()] {
        self->timer->stop();
        self->close_all();
        OSTREL_INFO("ws manager clients closed");
    });
    OSTREL_INFO("ws manager stopped");
}

void manager_core::send(handle::event_list texts) {
    asio::post(executor, [self = shared_from_this(), texts = std::move(texts)] {
        for (const auto& text : texts) {
            self->broadcast(text);
        }
    });
}

void manager_core::broadcast(const std::shared_ptr<const std::string>& text) {
    if (clients.empty() || !text) {
        return;
    }
    // A client behind on its reads gets only the newest update of a device;
    // its adds and removes come in their place.
    const auto head = events::event_of(*text);
    const std::string key(head.serial);
    const bool replaceable = head.type == "update_value";
    // Read as JSON once, and only for a route that looks at events.
    std::optional<nlohmann::json> event;
    for (auto& [id, client] : clients) {
        if (!client.channel->is_connected()) {
            // Once per client: a client closed while its messages wait for
            // their turn would otherwise log a line per event meanwhile.
            if (!std::exchange(client.warned_not_connected, true)) {
                OSTREL_WARN("ws: client({}) is not connected, skipping send", id);
            }
            continue;
        }
        if (client.handlers->pass_through) {
            client.channel->send_latest(text, key, replaceable);
            continue;
        }
        if (!event) {
            event.emplace();
            if (!ostrel::common::json::parse(*text, *event, false)) {
                return;
            }
        }
        client.handlers->on_send(*event);
        nlohmann::json out;
        if (!client.handlers->on_send_triage(*event, out)) {
            OSTREL_WARN("ws: client({}) triage rejected send: {}", id, *text);
            continue;
        }
        if (!out.is_null()) {
            client.channel->send(compact(out));
            continue;
        }
        client.channel->send_latest(text, key, replaceable);
    }
}

void manager_core::on_open(const channel_ptr& channel, const std::string& path,
                           const std::map<std::string, std::string>& query) {
    const auto id = std::to_string(channel->id());
    const auto route = routes.find(path);
    if (route == routes.end()) {
        OSTREL_WARN("ws: client({}) unknown path({}), closing", id, path);
        channel->close();
        return;
    }
    if (!route->second.on_open(channel, path, query)) {
        OSTREL_WARN("ws: client({}) rejected by route({}), closing", id, path);
        channel->close();
        return;
    }
    OSTREL_INFO("ws: client({}) connected", id);
    // Posted behind this task, so the replay follows what the route sent.
    if (const auto store = vault.lock()) {
        store->replay(executor, [channel](const nlohmann::json& event) { channel->send(compact(event)); });
    }
    clients[id] = client_entry{channel, &route->second};
    if (sleep) {
        sleep->stay_awake();
    }
}

void manager_core::on_receive(const channel_ptr& channel, const std::string& message) {
    const auto id = std::to_string(channel->id());
    const auto client = clients.find(id);
    if (client == clients.end()) {
        OSTREL_WARN("ws: on_receive: unknown client({})", id);
        return;
    }
    client->second.handlers->on_receive(channel, message);
}

void manager_core::on_close(const channel_ptr& channel) {
    const auto id = std::to_string(channel->id());
    const auto client = clients.find(id);
    if (client == clients.end()) {
        OSTREL_WARN("ws: on_close: unknown client({})", id);
        return;
    }
    const auto* handlers = client->second.handlers;
    clients.erase(client);
    OSTREL_INFO("ws: client({}) disconnected", id);
    handlers->on_close(channel);
}

void manager_core::tick() {
    if (!clients.empty() && sleep) {
        sleep->stay_awake();
    }
}

void manager_core::close_all() {
    // The entries go when the server reports each close.
    for (const auto& [id, client] : clients) {
        client.channel->close();
    }
}

} // namespace ostrel::gateway::ws::detail
