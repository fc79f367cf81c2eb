/*
 * Provides what every vault test builds on. The recording sinks lock a mutex on each call, since
 * the vault calls them from its executor thread while tests read them on the main thread. take
 * empties what was recorded, so each check sees only new traffic. vault_fixture owns a one-thread
 * pool and the vault on it: nothing the vault posts can be seen until settle drains that pool, and
 * TearDown joins it.
 */
#pragma once

// Shared pieces of the vault tests: a captured log, recording MQTT and
// WebSocket managers, a real single-thread executor and device documents.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel_test/log_capture.hpp"

namespace vault_test {

using nlohmann::json;

// One process-wide logger writing into memory; installed before any thread logs.
inline ostrel_test::log_capture& log_capture() {
    // A function-local static is built on first call, and C++ makes that initialisation
    // thread-safe.
    static ostrel_test::log_capture capture;
    return capture;
}

inline bool logged(const std::string& text) { return log_capture().contains(text); }

struct recording_mqtt {
    void publish(const std::string& topic, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(topic, payload);
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // exchange hands back the list and leaves an empty one in a single locked step.
        return std::exchange(messages, {});
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;
};

struct recording_ws {
    void send(std::shared_ptr<const std::string> event) {
        std::lock_guard<std::mutex> lock(mutex);
        // Each event is parsed, so a payload that is not valid JSON throws inside send.
        events.push_back(json::parse(*event));
        texts.push_back(*event);
    }
    std::vector<json> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking either view clears the other, so events and texts stay in step.
        texts.clear();
        return std::exchange(events, {});
    }
    // The events as sent, byte for byte.
    std::vector<std::string> take_texts() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        return std::exchange(texts, {});
    }
    std::mutex mutex;
    std::vector<json> events;
    std::vector<std::string> texts;
};

// Runs everything already posted to the executor before returning.
inline void drain(const asio::any_io_executor& executor) {
    std::promise<void> done;
    auto future = done.get_future();
    // On a one-thread pool, as used here, posted work runs in order, so this runs only after
    // everything posted before it.
    asio::post(executor, [&done] { done.set_value(); });
    // ASSERT in a void helper returns only from drain: the test fails after 30 s instead of
    // hanging.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

inline std::vector<std::string> topics(const std::vector<std::pair<std::string, std::string>>& messages) {
    std::vector<std::string> result;
    for (const auto& m : messages) {
        result.push_back(m.first);
    }
    return result;
}

inline std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> result;
    for (const auto& e : events) {
        // Gives type:serial with empty text for a missing member, for example add_event:123456.
        result.push_back(e.value("type", "") + ":" + e.value("serial", ""));
    }
    return result;
}

// A device document in the shape the device clients publish.
inline json device_doc(const std::string& serial, const std::string& product,
                       const std::vector<std::pair<std::string, double>>& channels,
                       const std::string& timestamp = "2024-03-05T07:08:09.045Z") {
    json doc;
    // The model is product plus /v1, the same as product_doc's model, so device and product
    // documents built from one name match.
    doc["model"] = product + "/v1";
    doc["info"] = {{"serial", serial}, {"product", product}};
    doc["config"] = json::object();
    doc["connections"] = json::object();
    doc["channels"] = json::object();
    doc["channel_list"] = json::array();
    for (const auto& [name, magnitude] : channels) {
        // Every channel gets the unit °C and the same timestamp; channel_list keeps the order
        // given.
        doc["channels"][name] = {{"value", {{"magnitude", magnitude}, {"unit", "°C"}, {"timestamp", timestamp}}}};
        doc["channel_list"].push_back(name);
    }
    return doc;
}

inline json product_doc(const std::string& product) {
    return {{"info", {{"name", product}}}, {"model", product + "/v1"}};
}

inline json replace_value(const std::string& channel, double magnitude) {
    return json::array(
        {{{"op", "replace"}, {"path", "/channels/" + channel + "/value/magnitude"}, {"value", magnitude}}});
}

// A real vault on a real single-thread executor, its sinks recorded.
class vault_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture().clear();
        // A new vault is created for each test on the fixture's pool, with an empty service
        // configuration.
        vault = std::make_shared<ostrel::gateway::vault::manager>(pool.get_executor(), "sondehost",
                                                                  json{{"service", json::object()}});
    }

    // Joining waits for posted work and stops the pool before the vault and sinks are destroyed.
    void TearDown() override { pool.join(); }

    bool init_all_sensor_units() {
        return vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, mqtt, ws);
    }

    void add(const std::string& serial, const std::string& interface, const std::string& product, const json& device) {
        // The exhaustive copies are marked with config.exhaustive and an exhaustive flag on the
        // product, which the replay tests read back.
        auto exhaustive = device;
        exhaustive["config"]["exhaustive"] = true;
        auto exhaustive_product = product_doc(product);
        exhaustive_product["exhaustive"] = true;
        vault->add(serial, interface, product + "/v1", device, product_doc(product), exhaustive, exhaustive_product);
    }

    void settle() { drain(pool.get_executor()); }

    asio::thread_pool pool{1};
    std::shared_ptr<recording_mqtt> mqtt = std::make_shared<recording_mqtt>();
    std::shared_ptr<recording_ws> ws = std::make_shared<recording_ws>();
    std::shared_ptr<ostrel::gateway::vault::manager> vault;
};

} // namespace vault_test
