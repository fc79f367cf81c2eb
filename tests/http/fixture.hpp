#pragma once

// The real HTTP manager over a real vault and sleep manager, listening on a
// free loopback port. The sleep manager's executor is never run by itself, so
// a test can count the notifications a request left (poll()).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "ostrel/gateway/http/manager.hpp"
#include "ostrel/gateway/sleep/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel_test/log_capture.hpp"

namespace ostrel::test {

using log_capture = ::ostrel_test::log_capture;

inline nlohmann::json config_with_sea_level(double pascals) {
    return {{"service", {{"units", {{"default", {{"sea_level_pressure", pascals}}}}}}},
            {"other", nlohmann::json::object()}};
}

struct gateway_fixture {
    explicit gateway_fixture(nlohmann::json config = config_with_sea_level(101325.0)) {
        sleep = std::make_shared<sleep_manager>(asio::any_io_executor(sleep_io.get_executor()),
                                                std::chrono::milliseconds(60000), 10, std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(100));
        vault = std::make_shared<vault_manager>(asio::any_io_executor(vault_io.get_executor()), "sondehost",
                                                std::move(config));
    }

    using sleep_manager = ostrel::gateway::sleep::manager;
    using vault_manager = ostrel::gateway::vault::manager;
    using http_manager = ostrel::gateway::http::service_manager;

    // Applies a vault change at once.
    void add(const std::string& serial, const std::string& interface, const nlohmann::json& device,
             const nlohmann::json& product) {
        vault->add(serial, interface, device["model"].get<std::string>(), device, product, device, product);
        vault_io.restart();
        vault_io.run();
    }

    // Starts the manager on a free port; retried in case another test took it meanwhile.
    bool start() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = free_port();
            http = std::make_shared<http_manager>(port);
            if (!http->init(sleep, vault, nullptr, nullptr, nullptr)) {
                return false;
            }
            if (http->start()) {
                return true;
            }
        }
        return false;
    }

    // Whether something asked the sleep manager to stay awake since the last call.
    bool stayed_awake() {
        const auto until = sleep->awake_until();
        const bool moved = until != seen_awake_until;
        seen_awake_until = until;
        return moved;
    }

    std::chrono::steady_clock::time_point seen_awake_until{};

    asio::io_context sleep_io;
    asio::io_context vault_io;
    std::shared_ptr<sleep_manager> sleep;
    std::shared_ptr<vault_manager> vault;
    std::shared_ptr<http_manager> http;
    std::uint16_t port{0};
};

} // namespace ostrel::test
