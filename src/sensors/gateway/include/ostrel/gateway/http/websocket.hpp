#pragma once

// WebSocket connections accepted on the HTTP server's port, seen through
// plain types. The WebSocket manager owns a `websocket_service` (its member
// named `service`); the HTTP server hands every upgrade request to it.
// All callbacks run on the server's worker thread, one at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::gateway::http {

class websocket_channel {
public:
    virtual ~websocket_channel() = default;

    // The connection's number, unique for the life of the server.
    virtual std::uint64_t id() const = 0;
    // Queues one text frame; safe from any thread, dropped once closed.
    virtual void send(const std::string& text) = 0;
    // The same without a copy: one text can go to many channels.
    virtual void send(std::shared_ptr<const std::string> text) = 0;
    // Queues the answer to a message of this client: until written it counts
    // as what the client holds, so that a client that never reads its
    // answers is the one closed when others wait for room. Safe from any thread.
    virtual void reply(const std::string& text) { send(text); }
    // Queues a replaceable frame that a later one of the same non-empty key
    // replaces, in its place, while both wait for a client that reads slower
    // than they come. A frame that is not replaceable never is, and frames of
    // its key queued after it replace none before it. Safe from any thread.
    virtual void send_latest(std::shared_ptr<const std::string> text, std::string key, bool replaceable = true) {
        (void)key;
        (void)replaceable;
        send(std::move(text));
    }
    // The message handed to `onmessage` has been handled. The server hands a
    // connection only a few messages ahead of this and reads no further
    // meanwhile. Safe from any thread.
    virtual void received() {}
    // Starts a normal close; safe from any thread.
    virtual void close() = 0;
    virtual bool is_connected() const = 0;
};

using websocket_channel_ptr = std::shared_ptr<websocket_channel>;

struct websocket_service {
    // The connection is open; `path` is the request path of the upgrade (as
    // received, still percent-encoded), `query` its decoded query parameters.
    std::function<void(const websocket_channel_ptr& channel, const std::string& path,
                       const std::map<std::string, std::string>& query)>
        onopen;
    // One complete text (or binary) message; call the channel's `received`
    // once it has been handled.
    std::function<void(const websocket_channel_ptr& channel, const std::string& message)> onmessage;
    // The connection is gone, whoever closed it; called once per channel.
    std::function<void(const websocket_channel_ptr& channel)> onclose;
};

} // namespace ostrel::gateway::http
