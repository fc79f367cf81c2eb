/*
 * Runs the simulator manager against a real vault manager and checks its lifecycle through what
 * the vault holds and what the manager logs. Start fails before init, init and start each succeed
 * once, and stopping or releasing the manager withdraws its devices from the vault. The fixture
 * gives the manager and the vault one single-thread pool each. Tests join both pools before
 * reading final state or logs, so every queued handler has run. wait_for polls the vault because
 * the manager publishes from its own pool.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <ostrel/device/sim/manager.hpp>
#include <ostrel/device/sim/utils.hpp>
#include <ostrel/gateway/vault/manager.hpp>

#include "ostrel_test/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::steady_clock;
namespace sim = ostrel::device::sim;
namespace utils = ostrel::device::sim::utils;

// The vault's downstream sinks; they only need to accept what the vault hands them.
struct mqtt_sink {
    // Discards everything; these tests read state back from the vault, not from what it forwards.
    void publish(const std::string&, const std::string&) {}
};
struct ws_sink {
    void send(std::shared_ptr<const std::string>) {}
};

// Polls every 5ms for up to 20 seconds, then checks once more, so a condition that turns true
// right at the deadline still counts.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + 20s;
    while (steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class sim_manager : public testing::Test {
protected:
    // The vault must be initialised with both sinks before it is handed to the manager's init; the
    // ASSERT ends the test here if that fails.
    void SetUp() override {
        vault = std::make_shared<ostrel::gateway::vault::manager>(vault_pool.get_executor(), "sondehost",
                                                                  json::object());
        ASSERT_TRUE(vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                std::make_shared<mqtt_sink>(), std::make_shared<ws_sink>()));
    }
    void TearDown() override {
        sim_pool.join();
        vault_pool.join();
    }

    std::shared_ptr<sim::manager> make_manager(const json& devices) {
        return std::make_shared<sim::manager>(sim_pool.get_executor(), 10, 1ms, 20ms, 5ms, 10ms, devices, 101325.0, 8,
                                              0.2, 30000ms);
    }

    // Gives a null json when the serial is absent, which the wait conditions treat as not yet
    // published.
    json device(const std::string& serial) const {
        const auto all = vault->get_usb_devices();
        return all.contains(serial) ? all.at(serial) : json();
    }

    asio::thread_pool sim_pool{1};
    asio::thread_pool vault_pool{1};
    std::shared_ptr<ostrel::gateway::vault::manager> vault;
};

TEST_F(sim_manager, publishes_the_default_devices_until_stopped) {
    ostrel_test::log_capture log;
    const auto m = make_manager(utils::default_devices());
    // Must fail and log the warning checked at the end, which is expected to be the only warning
    // of the whole run.
    EXPECT_FALSE(m->start()); // not initialised yet
    ASSERT_TRUE(m->init(vault));
    EXPECT_FALSE(m->init(vault));
    ASSERT_TRUE(m->start());
    EXPECT_FALSE(m->start());

    const std::vector<std::string> pth_channels{
        "atmospheric_pressure", "temperature", "relative_humidity", "dew_point", "humidex", "heat_index", "altitude"};
    ASSERT_TRUE(wait_for([&] {
        const auto d1 = device("SIM0001");
        const auto d2 = device("SIM0002");
        // The wait ends only once both devices exist and every channel of SIM0002 holds a value,
        // not just after the first document appears.
        if (d1.is_null() || d2.is_null() || d1["channels"]["temperature"]["value"].is_null()) {
            return false;
        }
        for (const auto& name : pth_channels) {
            if (!d2["channels"].contains(name) || d2["channels"][name]["value"].is_null()) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_TRUE(wait_for([&] {
        const auto products = vault->get_usb_products();
        return products.contains(std::string(utils::temperature_model) + "/v1") &&
               products.contains(std::string(utils::pressure_temperature_humidity_model) + "/v1");
    }));
    // The exhaustive documents are filed right after the plain ones.
    EXPECT_TRUE(wait_for([&] {
        const auto exhaustive = vault->get_exhaustive_usb_devices();
        return exhaustive.contains("SIM0002") && exhaustive["SIM0002"]["channel_list"] == json(pth_channels);
    }));

    // The values keep changing: each publish moves the signal time on by one interval.
    std::set<json> seen;
    ASSERT_TRUE(wait_for([&] {
        seen.insert(device("SIM0002")["channels"]["temperature"]["value"]);
        return seen.size() >= 5;
    }));

    m->stop();
    // A second stop must do nothing more; the log check below expects exactly one "stopped" line.
    m->stop();
    // Stopping must remove both devices from the vault; waiting is needed because the removal
    // arrives through the pools.
    ASSERT_TRUE(wait_for([&] { return vault->get_usb_devices().empty(); }));
    sim_pool.join();
    vault_pool.join();

    const auto infos = log.messages("info");
    const std::vector<std::string> manager_lines = [&] {
        std::vector<std::string> out;
        for (const auto& line : infos) {
            // The first sweep may run before start() has logged its line.
            if (line.rfind("sim manager", 0) == 0 && line.rfind("sim manager: started", 0) != 0) {
                out.push_back(line);
            }
        }
        return out;
    }();
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "sim manager: started with 2 configured device(s)"), 1);
    EXPECT_EQ(manager_lines,
              (std::vector<std::string>{"sim manager: initialized", "sim manager: added client serial(SIM0001)",
                                        "sim manager: added client serial(SIM0002)", "sim manager: stopped"}));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"sim manager is not initialized"});
}

TEST_F(sim_manager, without_definitions_runs_no_device) {
    ostrel_test::log_capture log;
    const auto m = make_manager(json::object());
    ASSERT_TRUE(m->init(vault));
    ASSERT_TRUE(m->start());
    // There is nothing to poll for, because with no devices the vault never changes.
    std::this_thread::sleep_for(100ms); // several sweeps
    m->stop();
    sim_pool.join();
    vault_pool.join();
    EXPECT_TRUE(vault->get_usb_devices().empty());
    const auto infos = log.messages("info");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "sim manager: started with 0 configured device(s)"), infos.end());
    for (const auto& line : infos) {
        EXPECT_EQ(line.find("added client"), std::string::npos);
    }
}

TEST_F(sim_manager, released_without_stop_still_withdraws_its_devices) {
    auto m = make_manager(utils::default_devices());
    ASSERT_TRUE(m->init(vault));
    ASSERT_TRUE(m->start());
    ASSERT_TRUE(wait_for([&] { return vault->get_usb_devices().size() == 2; }));
    // Hand the last reference of the test to the executor; whichever handler lets go last
    // runs the destructor there, and nothing is left running afterwards.
    asio::post(sim_pool, [m = std::move(m)]() mutable { m.reset(); });
    ASSERT_TRUE(wait_for([&] { return vault->get_usb_devices().empty(); }));
}

} // namespace
