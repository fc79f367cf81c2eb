#pragma once

// A WebSocket connection seen only through what is done with it: the texts
// sent to it and the messages reported handled.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/gateway/http/websocket.hpp"

namespace ostrel::test {

class recording_channel final : public ostrel::gateway::http::websocket_channel {
public:
    std::uint64_t id() const override { return 7; }
    void send(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(text);
    }
    void send(std::shared_ptr<const std::string> text) override { send(*text); }
    void received() override { ++receipts; }
    void close() override { connected = false; }
    bool is_connected() const override { return connected; }

    // What was sent since the last call.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(sent, {});
    }

    bool connected{true};
    std::atomic<std::size_t> receipts{0};

private:
    std::mutex mutex;
    std::vector<std::string> sent;
};

} // namespace ostrel::test
