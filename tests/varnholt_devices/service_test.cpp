// The whole service (`sondehost --dev`) as a subprocess, with the UDP scan
// switched off and a fake hub named in its clients file.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fake_hub.hpp"
#include "ostrel_test/process.hpp"
#include "support.hpp"

#ifdef SONDEHOST_PATH

namespace {

namespace fs = std::filesystem;
using hubtest::eventually;
using hubtest::json;
using namespace std::chrono_literals;

// One GET on 127.0.0.1; the body of a 200 answer parsed, null otherwise.
json http_get_json(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
        return nullptr;
    }
    return json::parse(answer.substr(body + 4), nullptr, false);
}

TEST(hub_service, serves_the_devices_of_a_hub_from_its_clients_file) {
    hubtest::data_folders folders;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    fake::hub hub("HUBS001", {{"S000001", "USB-ZEL320-CAL", {32, 25}, {1, 4}, {20.0f, 50.0f},
                               {{10.0, 11.0, nan, nan, nan, nan}, {nan, nan, nan, nan, nan, nan}}}});
    const auto data = folders.root / "machine" / "Ostrel";
    fs::create_directories(data);
    const int port = ostrel_test::free_tcp_port();
    std::ofstream(data / "sondehost-config.json")
        << json{{"service", {{"http", {{"port", port}}}, {"varnholt", {{"enable_udp_scan", false}}}}}}.dump();
    const auto key = "127.0.0.1:" + std::to_string(hub.port());
    std::ofstream(data / "ostrel-varnholt-clients-config.json")
        << json{{"varnholt", {{"clients", {{key, {{"host", "127.0.0.1"}, {"port", hub.port()}}}}}}}}.dump();

    pid_t pid = -1;
    struct reaper {
        pid_t& pid;
        ~reaper() { ostrel_test::kill_and_reap(pid); }
    } reap{pid};
    const auto out = folders.root / "stdout";
    ASSERT_EQ(ostrel_test::spawn(pid, SONDEHOST_PATH, {"--dev"},
                                 ostrel_test::environment_with({{"PROGRAMDATA", (folders.root / "machine").string()},
                                                                {"APPDATA", (folders.root / "user").string()}}),
                                 out, out),
              0);
    json devices;
    EXPECT_TRUE(eventually(
        [&] {
            devices = http_get_json(port, "/3.8.1/devices/brindlow");
            return devices.is_object() && !devices.empty() && devices.dump().find("S000001") != std::string::npos;
        },
        30s))
        << ostrel_test::read_file(out);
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

    ::kill(pid, SIGTERM);
    EXPECT_EQ(ostrel_test::wait_exit(pid, 60000ms), 0) << ostrel_test::read_file(out);
    const auto log = ostrel_test::read_file(data / "sondehost-log.log");
    EXPECT_NE(log.find("varnholt manager stopped"), std::string::npos);
    EXPECT_EQ(log.find("udp client"), std::string::npos);
}

} // namespace

#endif
