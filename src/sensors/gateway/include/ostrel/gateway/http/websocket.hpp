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
    // One complete text (or binary) message.
    std::function<void(const websocket_channel_ptr& channel, const std::string& message)> onmessage;
    // The connection is gone, whoever closed it; called once per channel.
    std::function<void(const websocket_channel_ptr& channel)> onclose;
};

} // namespace ostrel::gateway::http
