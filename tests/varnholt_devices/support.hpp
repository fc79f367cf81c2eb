#pragma once

// Shared helpers of the hub device tests: a real vault whose WebSocket sink
// records what was published, a temporary data folder for the clients files,
// and waiting for a condition without fixed sleeps.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel_test/log_capture.hpp"

namespace hubtest {

using nlohmann::json;
using namespace std::chrono_literals;

// One process-wide logger writing into memory; installed before any thread logs.
inline ostrel_test::log_capture& log() {
    static ostrel_test::log_capture capture;
    return capture;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

struct no_mqtt {
    void publish(const std::string&, const std::string&) {}
};

// Every WebSocket event the vault sends, and which hub documents it holds now.
struct recording_ws {
    void send(std::shared_ptr<const std::string> text) {
        const auto event = json::parse(*text);
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        const auto serial = event.value("serial", "");
        if (event.value("type", "") == "add_event" && event.value("product", "") == "BRINDLOW") {
            hubs[serial] = event["exhaustive_devices"]["connections"]["tcp"];
        } else if (event.value("type", "") == "remove_event") {
            hubs.erase(serial);
        }
    }
    std::map<std::string, json> current_hubs() {
        std::lock_guard<std::mutex> lock(mutex);
        return hubs;
    }
    std::vector<json> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<json> events;
    std::map<std::string, json> hubs;
};

// PROGRAMDATA and APPDATA point into a fresh folder for the test's lifetime.
class data_folders {
public:
    data_folders() {
        root = std::filesystem::temp_directory_path() /
               ("ostrel-hubs-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "machine");
        std::filesystem::create_directories(root / "user");
        ::setenv("PROGRAMDATA", (root / "machine").c_str(), 1);
        ::setenv("APPDATA", (root / "user").c_str(), 1);
    }
    ~data_folders() {
        ::unsetenv("PROGRAMDATA");
        ::unsetenv("APPDATA");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path machine_file(const std::string& name) const { return root / "machine" / "Ostrel" / name; }
    std::filesystem::path user_file(const std::string& name) const { return root / "user" / "Ostrel" / name; }
    std::filesystem::path root;

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
};

// A vault on its own thread, temperatures in Fahrenheit, the rest as the sensors send them.
struct vault_bed {
    vault_bed() {
        vault = std::make_shared<ostrel::gateway::vault::manager>(pool.get_executor(), "sondehost", json::object());
        ws = std::make_shared<recording_ws>();
        EXPECT_TRUE(
            vault->init(2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, std::make_shared<no_mqtt>(), ws));
    }
    ~vault_bed() { pool.join(); }
    asio::thread_pool pool{1};
    std::shared_ptr<ostrel::gateway::vault::manager> vault;
    std::shared_ptr<recording_ws> ws;
};

} // namespace hubtest
