#pragma once

// The frame of the service: checks the configuration, creates the eight named
// single-thread executors and the managers, initialises and starts them in
// order, runs the main event loop until it is stopped, then stops, drains and
// releases everything in order.

#include <string>

#include <asio/io_context.hpp>

#include "ostrel/server/device/config.hpp"

namespace ostrel::server::device {

class harness {
public:
    // Copies a loaded configuration; true (keeping the first) when already loaded.
    bool load(const config& configuration);
    // Returns once main_context has been stopped and everything is shut down;
    // false when a check, an initialisation or a start failed.
    bool run(const std::string& service_name, asio::io_context& main_context);

private:
    bool on_run(const std::string& service_name, asio::io_context& main_context);

    bool loaded = false;
    bool running = false;
    config configuration;
};

} // namespace ostrel::server::device
