/*
 * Tests the simulated sensor client against a vault handle that only records calls, with every
 * timer driven by a single io_context that the test runs in short slices. A started client adds
 * its device to the vault on its first publish, sends an update on each later publish, and removes
 * the device when stopped, but only if it was ever added. Publish times are checked against the
 * publish interval measured from the start time given to start. Clients can share one timer_group
 * for their ticks, and each one must still keep its own publish rate.
 */
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <ostrel/common/timer_group.hpp>
#include <ostrel/device/sim/client.hpp>
#include <ostrel/device/sim/utils.hpp>
#include <ostrel/protocol/channel_type.hpp>
#include <ostrel/protocol/unit.hpp>

#include "ostrel_test/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace sim = ostrel::device::sim;
namespace utils = ostrel::device::sim::utils;

// One recorded vault operation; fields that the operation does not pass stay empty, and when is
// the steady-clock time of the call, used to bound publish counts.
struct vault_call {
    std::string operation;
    std::string serial;
    std::string interface;
    std::string model;
    json device;
    json exhaustive_device;
    json patch;
    json exhaustive_patch;
    steady_clock::time_point when;
};

// A vault handle whose operations are written down instead of applied; the client's
// side of the contract (what it hands over, in which order) is what these tests check.
struct recording_handle {
    // Appended from the io_context thread that runs the client, which is also the thread reading
    // it in these tests, so no lock guards it.
    std::vector<vault_call> calls;

    // The returned handle's callbacks capture this by pointer, so the recorder must outlive every
    // client built with it. add ignores its second and fourth json arguments.
    ostrel::device::vault::handle::manager make() {
        ostrel::device::vault::handle::manager h;
        h.add = [this](const std::string& serial, const std::string& interface, const std::string& model,
                       const json& device, const json&, const json& exhaustive_device, const json&) {
            calls.push_back({"add", serial, interface, model, device, exhaustive_device, {}, {}, steady_clock::now()});
        };
        h.update = [this](const std::string& serial, const std::string& interface, const json& patch,
                          const json& exhaustive_patch) {
            calls.push_back({"update", serial, interface, {}, {}, {}, patch, exhaustive_patch, steady_clock::now()});
        };
        h.remove = [this](const std::string& serial, const std::string& interface) {
            calls.push_back({"remove", serial, interface, {}, {}, {}, {}, {}, steady_clock::now()});
        };
        return h;
    }
};

// Builds a client for one of the default simulated devices, looked up by serial with at(), so an
// unknown serial throws. Only tick, publish and the optional shared tick group vary; the other
// constructor arguments are fixed for every test.
std::shared_ptr<sim::client> make_client(asio::io_context& io, recording_handle& rec, const std::string& serial,
                                         milliseconds tick, milliseconds publish,
                                         std::shared_ptr<ostrel::common::timer_group> ticks = nullptr) {
    const auto devices = utils::default_devices();
    return std::make_shared<sim::client>(io.get_executor(), rec.make(), serial, devices.at(serial), 10, 1ms, tick,
                                         publish, 101325.0, 8, 0.2, 30000ms, std::move(ticks));
}

// Runs the io_context in 5 ms slices so the condition is checked between them, giving up after 10
// s; callers assert afterwards, so a timeout shows up as a failed expectation instead of a hang.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + 10s;
    while (!done() && steady_clock::now() < deadline) {
        io.run_for(5ms);
    }
}

TEST(sim_client, adds_then_updates_then_withdraws) {
    asio::io_context io;
    recording_handle rec;
    ostrel_test::log_capture log;
    const auto c = make_client(io, rec, "SIM0002", 5ms, 10ms);
    // start returns false while the client is already running, so the second call must not reset
    // it.
    ASSERT_TRUE(c->start(steady_clock::now()));
    EXPECT_FALSE(c->start(steady_clock::now()));
    run_until(io, [&] { return rec.calls.size() >= 3; });
    ASSERT_GE(rec.calls.size(), 3u);

    const auto& add = rec.calls[0];
    EXPECT_EQ(add.operation, "add");
    EXPECT_EQ(add.serial, "SIM0002");
    EXPECT_EQ(add.interface, "usbmorel");
    EXPECT_EQ(add.model, std::string(utils::pressure_temperature_humidity_model) + "/v1");
    EXPECT_EQ(add.device["model"], add.model);
    // Measured and virtual channels carry one value each, all with the same timestamp.
    const auto& channels = add.device["channels"];
    ASSERT_EQ(channels.size(), 7u);
    // Each value's timestamp is compared with the temperature's, so all seven channels must come
    // from one sample.
    const auto stamp = channels["temperature"]["value"]["timestamp"];
    const std::vector<std::pair<std::string, std::uint16_t>> typed{{"atmospheric_pressure", 21},
                                                                   {"temperature", 32},
                                                                   {"relative_humidity", 25},
                                                                   {"dew_point", 256},
                                                                   {"humidex", 257},
                                                                   {"heat_index", 258},
                                                                   {"altitude", 262}};
    for (const auto& [name, type] : typed) {
        const auto& value = channels[name]["value"];
        EXPECT_EQ(value["timestamp"], stamp) << name;
        EXPECT_TRUE(value["magnitude"].is_number_float()) << name;
        EXPECT_EQ(value["unit"], ostrel::protocol::unit_to_json(ostrel::protocol::sensor_default_unit(type))) << name;
        EXPECT_EQ(add.exhaustive_device["channels"][name]["uncalibrated_value"], value) << name;
    }
    // The simulated pressure magnitude must stay inside the 98000 to 103000 range.
    const double pressure = channels["atmospheric_pressure"]["value"]["magnitude"];
    EXPECT_GE(pressure, 98000.0);
    EXPECT_LE(pressure, 103000.0);

    for (std::size_t i = 1; i < rec.calls.size(); ++i) {
        const auto& update = rec.calls[i];
        EXPECT_EQ(update.operation, "update");
        EXPECT_EQ(update.interface, "usbmorel");
        // Each update patch covers all seven channels, and the exhaustive patch has twice as many
        // entries.
        EXPECT_EQ(update.patch.size(), 7u);
        EXPECT_EQ(update.exhaustive_patch.size(), 14u);
    }
    // Consecutive patches differ, so the simulated values change from one publish to the next.
    EXPECT_NE(rec.calls[1].patch, rec.calls[2].patch);

    // Stop works synchronously here: the removal is already recorded when it returns, without
    // running the io_context, and the second stop records nothing more.
    c->stop();
    c->stop();
    ASSERT_EQ(rec.calls.back().operation, "remove");
    EXPECT_EQ(rec.calls.back().serial, "SIM0002");
    // Info lines in order: the start line, then the first publish, and finally the withdrawal and
    // the stop; any update lines fall between them.
    const auto infos = log.messages("info");
    ASSERT_GE(infos.size(), 4u);
    EXPECT_EQ(infos[0], "sim client(SIM0002): started model(" +
                            std::string(utils::pressure_temperature_humidity_model) +
                            ") tick_interval(5ms) publish_interval(10ms)");
    EXPECT_EQ(infos[1], "sim client(SIM0002): published to vault model(" +
                            std::string(utils::pressure_temperature_humidity_model) + ")");
    EXPECT_EQ(infos[infos.size() - 2], "sim client(SIM0002): withdrawn from vault");
    EXPECT_EQ(infos.back(), "sim client(SIM0002): stopped");
    EXPECT_TRUE(log.warnings().empty());

    // A new start adds the device again.
    const auto before = rec.calls.size();
    // After a stop the client can start again, and its first publish is once more an add, not an
    // update.
    ASSERT_TRUE(c->start(steady_clock::now()));
    run_until(io, [&] { return rec.calls.size() > before; });
    ASSERT_GT(rec.calls.size(), before);
    EXPECT_EQ(rec.calls[before].operation, "add");
    c->stop();
}

TEST(sim_client, stop_before_the_first_publish_touches_no_vault) {
    asio::io_context io;
    recording_handle rec;
    ostrel_test::log_capture log;
    const auto c = make_client(io, rec, "SIM0001", 5ms, 10ms);
    // A start time one hour ahead keeps the first publish from falling inside the 30 ms run, so
    // the device is never added and stop has nothing to remove or to log as withdrawn.
    ASSERT_TRUE(c->start(steady_clock::now() + 1h));
    io.run_for(30ms);
    c->stop();
    EXPECT_TRUE(rec.calls.empty());
    const auto infos = log.messages("info");
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), "sim client(SIM0001): stopped");
    for (const auto& line : infos) {
        EXPECT_EQ(line.find("withdrawn"), std::string::npos);
    }
}

TEST(sim_client, publishes_at_most_once_per_publish_interval) {
    // Ticks every 2 ms, publishes every 20 ms: whatever the scheduling, publishes sit on a
    // 20 ms grid of the steady clock with at most one per point.
    asio::io_context io;
    recording_handle rec;
    const auto c = make_client(io, rec, "SIM0001", 2ms, 20ms);
    const auto begin = steady_clock::now();
    ASSERT_TRUE(c->start(begin));
    run_until(io, [&] { return rec.calls.size() >= 6; });
    c->stop();
    const auto end = steady_clock::now();
    // Waiting for six calls leaves at least six publishes, and the stop adds the removal as the
    // seventh.
    ASSERT_GE(rec.calls.size(), 7u); // six publishes and the removal
    const auto publishes = static_cast<long>(rec.calls.size() - 1);
    // For example, 125 ms between start and stop allows at most 125 / 20 + 1 = 7 publishes under
    // integer division, one for each 20 ms grid point that was reached.
    EXPECT_LE(publishes, (end - begin) / milliseconds{20} + 1);
}

TEST(sim_client, clients_sharing_a_tick_group_keep_their_own_rates) {
    asio::io_context io;
    // One shared timer group with a 1 ms period serves the ticks of both clients.
    auto ticks = std::make_shared<ostrel::common::timer_group>(io.get_executor(), 1ms);
    recording_handle fast_rec;
    recording_handle slow_rec;
    const auto fast = make_client(io, fast_rec, "SIM0001", 2ms, 10ms, ticks);
    const auto slow = make_client(io, slow_rec, "SIM0002", 2ms, 30ms, ticks);
    const auto begin = steady_clock::now();
    ASSERT_TRUE(fast->start(begin));
    // The slow client's grid starts 1 ms later, so the two clients' publish points do not
    // coincide.
    ASSERT_TRUE(slow->start(begin + 1ms));
    run_until(io, [&] { return fast_rec.calls.size() >= 9; });
    fast->stop();
    const auto fast_calls = fast_rec.calls.size();
    run_until(io, [&] { return slow_rec.calls.size() >= 4; });
    slow->stop();
    const auto end = steady_clock::now();

    // The stopped client is withdrawn and publishes no more; the other goes on.
    ASSERT_GE(fast_calls, 10u);
    // The fast client's call count is the same after the slow client has run on, so stop also
    // ended its shared ticks.
    EXPECT_EQ(fast_rec.calls.size(), fast_calls);
    EXPECT_EQ(fast_rec.calls.back().operation, "remove");
    EXPECT_EQ(slow_rec.calls.back().operation, "remove");
    EXPECT_GE(slow_rec.calls.size(), 5u);
    // Each keeps at most one publish per point of its own grid.
    const auto publishes = [](const recording_handle& rec) { return static_cast<long>(rec.calls.size() - 1); };
    // The fast client's bound uses the time of its own removal, since it stopped earlier than the
    // slow one.
    EXPECT_LE(publishes(fast_rec), (fast_rec.calls.back().when - begin) / milliseconds{10} + 1);
    EXPECT_LE(publishes(slow_rec), (end - begin) / milliseconds{30} + 1);
    // Nothing is left waiting on the executor once both are stopped.
    EXPECT_EQ(ticks->size(), 0u);
    io.restart();
    // A final run drains any handler still queued; it returns only once nothing is pending, so
    // leftover work would hang the test here.
    io.run();
}

} // namespace
