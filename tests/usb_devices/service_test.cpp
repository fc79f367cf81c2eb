// The whole service (`sondehost --dev`) as a subprocess on the emulated bus:
// this process owns the emulated devices and answers the service's usbfs
// requests across the process boundary.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../http/http_client.hpp"
#include "../http/ws_client.hpp"
#include "ostrel_test/process.hpp"
#include "support.hpp"

namespace usbdev {
namespace {

namespace fs = std::filesystem;
using ostrel_test::read_file;

// One GET on 127.0.0.1; the whole answer (status line, headers and body), empty when unreachable.
std::string http_get(int port, const std::string& target) {
    try {
        return ostrel::test::send_request(static_cast<std::uint16_t>(port), "GET", target, {"Host: 127.0.0.1"}).raw;
    } catch (const std::exception&) {
        return {};
    }
}

class service_test : public ::testing::Test {
protected:
    void SetUp() override {
        bed = std::make_unique<tb::usb_testbed>();
        root = fs::temp_directory_path() / ("ostrel-usbdev-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "Ostrel");
        log_file = root / "Ostrel" / "sondehost-log.log";
    }

    void TearDown() override {
        ostrel_test::kill_and_reap(pid);
        bed.reset();
        fs::remove_all(root);
    }

    void start_service() {
        port = ostrel_test::free_tcp_port();
        const json config{{"service",
                           {{"http", {{"port", port}}},
                            {"varnholt", {{"enable_udp_scan", false}}},
                            {"usb", {{"detection_interval", 100}, {"client_timeout", 250}}}}}};
        std::ofstream(root / "Ostrel" / "sondehost-config.json") << config.dump();

        const char* asan = std::getenv("ASAN_OPTIONS");
        const auto environment = ostrel_test::environment_with(
            {{"PROGRAMDATA", root.string()},
             {"UMOCKDEV_DIR", bed->root_dir()},
             {"LD_PRELOAD", SERVICE_PRELOAD},
             // A sanitizer build of the service runs behind the preload library too.
             {"ASAN_OPTIONS",
              std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}});
        const auto out = root / "stdout";
        ASSERT_EQ(ostrel_test::spawn(pid, SONDEHOST_PATH, {"--dev"}, environment, out, out), 0);
    }

    bool log_shows(const std::string& text, std::chrono::milliseconds bound = 30000ms) {
        return eventually([&] { return read_file(log_file).find(text) != std::string::npos; }, bound);
    }

    int stop_service() {
        ::kill(pid, SIGTERM);
        return ostrel_test::wait_exit(pid, 60000ms);
    }

    std::unique_ptr<tb::usb_testbed> bed;
    fs::path root;
    fs::path log_file;
    pid_t pid = -1;
    int port = 0;
};

TEST_F(service_test, the_service_publishes_detected_devices_and_withdraws_unplugged_ones) {
    const sensor climate{"USB-ZEL320", "6000001", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    const sensor light{"USB-ZEL410", "6000002", {41}, {{0, hex("E8 03 01 03")}}};
    auto a = climate.plug(*bed, 5);
    start_service();
    ASSERT_TRUE(log_shows("added device(6000001) on interface(usbmorel)")) << read_file(log_file);
    EXPECT_TRUE(log_shows("client with serial_number(6000001) has received all information required"));

    // Plugged while the service runs: the add event reaches the service's libusb.
    auto b = light.plug(*bed, 6);
    ASSERT_TRUE(log_shows("added device(6000002) on interface(usbmorel)")) << read_file(log_file);

    // Both devices are served by the REST API with their converted readings.
    std::string listing;
    ASSERT_TRUE(eventually([&] {
        listing = http_get(port, "/3.8.1/devices/usb");
        return listing.find("6000001") != std::string::npos && listing.find("6000002") != std::string::npos;
    })) << listing;
    EXPECT_NE(listing.find("HTTP/1.1 200"), std::string::npos);
    const auto measurement = http_get(port, "/3.8.1/devices/usb/6000002/measurement");
    EXPECT_NE(measurement.find("ambient"), std::string::npos) << measurement;

    bed->unplug(a);
    ASSERT_TRUE(log_shows("removed device(6000001) on interface(usbmorel)")) << read_file(log_file);
    ASSERT_TRUE(eventually([&] {
        listing = http_get(port, "/3.8.1/devices/usb");
        return listing.find("6000002") != std::string::npos && listing.find("6000001") == std::string::npos;
    })) << listing;

    EXPECT_EQ(stop_service(), 0);
    const auto log = read_file(log_file);
    EXPECT_NE(log.find("USB manager stopped"), std::string::npos);
    EXPECT_NE(log.find("USB manager executor stopped"), std::string::npos);
    EXPECT_NE(log.find("USB manager detection executor stopped"), std::string::npos);
}

TEST_F(service_test, a_calibration_command_over_the_websocket_reaches_the_device_and_the_pushed_values) {
    sensor s{"USB-ZEL320-CAL", "3000001", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    s.user_points[0] = {unset, unset, unset, unset, unset, unset};
    auto dev = s.plug(*bed, 5);
    // Point writes (the legacy request is refused), so the coefficients follow the points.
    dev->firmware([](tb::firmware_state& fw) { fw.unsupported.push_back(0x21); });
    start_service();
    ASSERT_TRUE(log_shows("added device(3000001) on interface(usbmorel)")) << read_file(log_file);

    ostrel::test::ws_client client(static_cast<std::uint16_t>(port));
    ASSERT_NE(client.handshake().find(" 101 "), std::string::npos);
    // server_info, then the device's add_event.
    EXPECT_EQ(json::parse(client.read_text())["type"], "server_info");
    EXPECT_EQ(json::parse(client.read_text())["serial"], "3000001");

    // Measured 77 degF should read 78.8 degF, i.e. +1 degC.
    client.send_text(R"({"command":"set_user_calibration","payload":{"serial":"3000001","channel":"temperature",)"
                     R"("points":[{"x":77,"y":78.8}],"unit":"°F"}})");
    ASSERT_TRUE(eventually([&] {
        bool stored = false;
        dev->firmware([&](tb::firmware_state& fw) {
            stored = fw.user_points.count(0) && std::abs(fw.user_points[0][0] - 25.0) < 1e-9 &&
                     std::abs(fw.user_points[0][1] - 26.0) < 1e-9;
        });
        return stored;
    }));

    // The values pushed from then on are calibrated; the command itself was never answered.
    bool calibrated = false;
    for (int i = 0; i < 200 && !calibrated; ++i) {
        const auto event = json::parse(client.read_text(), nullptr, false);
        // The device's add, when it was still on its way as the client was
        // opened, comes beside the replayed one.
        if (event.value("type", "") == "add_event" && event.value("serial", "") == "3000001") {
            continue;
        }
        ASSERT_EQ(event.value("type", ""), "update_value") << event.dump();
        const auto value = magnitude(event["exhaustive_devices"], "temperature", "value");
        calibrated = std::abs(value - 26.0) < 1e-3;
    }
    EXPECT_TRUE(calibrated);
    EXPECT_EQ(stop_service(), 0);
}

} // namespace
} // namespace usbdev
