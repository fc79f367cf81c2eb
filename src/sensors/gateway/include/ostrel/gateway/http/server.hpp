#pragma once

// The embedded HTTP server: one listening socket on the given host, one
// worker thread that parses and answers every request through the service,
// WebSocket upgrades on the same port. The HTTP library stays inside the
// implementation.

#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/gateway/http/service.hpp"
#include "ostrel/gateway/http/websocket.hpp"

namespace ostrel::gateway::http {

class server {
public:
    server();
    ~server();

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    std::string host{"127.0.0.1"};
    // 1..65535; anything else is refused by `start`.
    int port{0};
    // Connections served at once; those beyond are closed as they arrive.
    // 0: three quarters of the descriptor limit, at most 4096.
    std::size_t max_connections{0};
    // Longest request body; a longer one is answered 413 without being kept.
    std::size_t max_body_size{1024 * 1024};
    // Request bodies being read, all connections together: past it reading
    // bodies pauses, those holding the most first.
    std::size_t body_budget{32 * 1024 * 1024};
    // Not owned; must outlive the server's run.
    const http::service* service{nullptr};
    // Not owned; null answers upgrade requests like any other request.
    websocket_service* ws_service{nullptr};

    // Binds on the calling thread, then starts the worker thread. False, with
    // `error` set, when the port is out of range or cannot be bound; no thread
    // is left running then. A second call while running fails.
    bool start(std::string& error);

    // Closes the listener and every connection and joins the worker thread.
    // Returns at once when the server does not run.
    void stop();

    bool running() const;

    // Bytes held now in the shared totals: what the WebSocket clients make
    // the server hold (frames being read, messages not yet handled, frames
    // to send, each counted once), and request bodies being read. 0 before
    // the first start. Any thread but while `start` runs.
    std::size_t held_ws_bytes() const;
    std::size_t held_body_bytes() const;

    // Defined by the implementation only.
    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};

} // namespace ostrel::gateway::http
