// The whole service (`sondehost --dev`) as a subprocess, with the UDP scan
// switched off and a fake hub named in its clients file.

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../http/http_client.hpp"
#include "../http/ws_client.hpp"
#include "fake_hub.hpp"
#include "ostrel_test/process.hpp"
#include "support.hpp"

#ifdef SONDEHOST_PATH

namespace {

namespace fs = std::filesystem;
using hubtest::eventually;
using hubtest::json;
using namespace std::chrono_literals;

// One GET on 127.0.0.1; the body of a 200 answer parsed, null otherwise
// (also while the service is not listening yet).
json http_get_json(int port, const std::string& target) {
    try {
        const auto answer = ostrel::test::send_request(static_cast<std::uint16_t>(port), "GET", target,
                                                       {"Host: 127.0.0.1"});
        // With exceptions off, a body that is not valid JSON yields a discarded value rather than
        // throwing, so callers testing `is_object()` treat it like a miss.
        return answer.status == 200 ? json::parse(answer.body, nullptr, false) : json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// sondehost --dev on a free port with the UDP scan off, its data folders in
// `folders`; started by start() (files can be written into `data` before),
// killed and reaped at the end.
struct service_process {
    explicit service_process(const hubtest::data_folders& folders)
        : root(folders.root), data(folders.root / "machine" / "Ostrel"), out(folders.root / "stdout") {
        fs::create_directories(data);
        // `port` is declared before the paths, so it is already chosen here; the config must exist
        // before `start()` because the service reads it when it launches.
        std::ofstream(data / "sondehost-config.json")
            << json{{"service", {{"http", {{"port", port}}}, {"varnholt", {{"enable_udp_scan", false}}}}}}.dump();
    }
    // Also runs when an ASSERT leaves the test early, so the subprocess does not outlive the test.
    ~service_process() { ostrel_test::kill_and_reap(pid); }

    bool start() {
        // stdout and stderr share one file, which the tests print when a check fails.
        return ostrel_test::spawn(pid, SONDEHOST_PATH, {"--dev"},
                                  ostrel_test::environment_with({{"PROGRAMDATA", (root / "machine").string()},
                                                                 {"APPDATA", (root / "user").string()}}),
                                  out, out) == 0;
    }
    // Sends SIGTERM and waits up to 60 s; the tests expect 0, i.e. a shutdown that finished on its
    // own.
    int stop() {
        ::kill(pid, SIGTERM);
        return ostrel_test::wait_exit(pid, 60000ms);
    }

    const int port = ostrel_test::free_tcp_port();
    const fs::path root;
    const fs::path data;
    const fs::path out;
    pid_t pid = -1;
};

TEST(hub_service, serves_the_devices_of_a_hub_from_its_clients_file) {
    hubtest::data_folders folders;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    fake::hub hub("HUBS001", {{"S000001",
                               "USB-ZEL320-CAL",
                               {32, 25},
                               {1, 4},
                               {20.0f, 50.0f},
                               {{10.0, 11.0, nan, nan, nan, nan}, {nan, nan, nan, nan, nan, nan}}}});
    service_process service(folders);
    // The entry's key is "host:port", the same values as the fields inside it.
    const auto key = "127.0.0.1:" + std::to_string(hub.port());
    // Written after the constructor has created `data` but before `start()`, so the service finds
    // the hub on its first read.
    std::ofstream(service.data / "ostrel-varnholt-clients-config.json")
        << json{{"varnholt", {{"clients", {{key, {{"host", "127.0.0.1"}, {"port", hub.port()}}}}}}}}.dump();
    ASSERT_TRUE(service.start());
    const int port = service.port;
    json devices;
    // Polls every 5 ms for up to 30 s, since discovering the hub and its sensor takes an unknown
    // time.
    EXPECT_TRUE(eventually(
        [&] {
            devices = http_get_json(port, "/3.8.1/devices/brindlow");
            return devices.is_object() && !devices.empty() && devices.dump().find("S000001") != std::string::npos;
        },
        30s))
        << ostrel_test::read_file(service.out);
    json measurements;
    EXPECT_TRUE(eventually(
        [&] {
            measurements = http_get_json(port, "/3.8.1/devices/brindlow/measurements");
            // 20 °C read, 21 °C after the hub's one-point calibration, in the default unit.
            return measurements.dump().find("\"temperature\":{\"magnitude\":21.0") != std::string::npos;
        },
        30s))
        << measurements.dump();
    EXPECT_NE(measurements.dump().find("dew_point"), std::string::npos) << measurements.dump();

    EXPECT_EQ(service.stop(), 0) << ostrel_test::read_file(service.out);
    const auto log = ostrel_test::read_file(service.data / "sondehost-log.log");
    // The shutdown message shows the manager stopped cleanly; the absence of "udp client" shows
    // the disabled scan never started.
    EXPECT_NE(log.find("varnholt manager stopped"), std::string::npos);
    EXPECT_EQ(log.find("udp client"), std::string::npos);
}

TEST(hub_service, a_hub_added_over_the_websocket_is_answered_and_its_devices_pushed) {
    hubtest::data_folders folders;
    fake::hub hub("HUBS002", {{"S000002", "USB-ZEL320-CAL", {32, 25}, {1, 4}, {20.0f, 50.0f}, {}}});
    service_process service(folders);
    ASSERT_TRUE(service.start());
    const int port = service.port;
    // No hub is configured here, so readiness is judged by the service info route instead of by
    // devices.
    ASSERT_TRUE(eventually([&] { return http_get_json(port, "/ostrel-service-info").is_object(); }, 30s));

    ostrel::test::ws_client client(static_cast<std::uint16_t>(port));
    // " 101 " is the Switching Protocols status line that confirms the WebSocket upgrade.
    ASSERT_NE(client.handshake().find(" 101 "), std::string::npos);
    EXPECT_EQ(json::parse(client.read_text())["type"], "server_info");

    const auto payload = json{{"host", "127.0.0.1"}, {"port", hub.port()}}.dump();
    client.send_text(R"({"command":"add_varnholt_client","payload":)" + payload + "}");
    bool answered = false;
    bool device_added = false;
    // The command reply and the device's add_event may arrive in either order; other events are
    // skipped, and 50 reads bound the wait.
    for (int i = 0; i < 50 && !(answered && device_added); ++i) {
        const auto text = client.read_text();
        // An empty read ends the test at once instead of looping on nothing.
        ASSERT_FALSE(text.empty());
        const auto message = json::parse(text, nullptr, false);
        if (message.contains("command")) {
            // The reply is the request echoed byte for byte with `"success":true` appended.
            EXPECT_EQ(text, R"({"command":"add_varnholt_client","payload":)" + payload + R"(,"success":true})");
            answered = true;
        } else if (message.value("type", "") == "add_event" && message.value("serial", "") == "S000002") {
            device_added = true;
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(device_added);
    EXPECT_EQ(service.stop(), 0) << ostrel_test::read_file(service.out);
}

} // namespace

#endif
