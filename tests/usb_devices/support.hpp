/*
 * A fixture builds the emulated bus first; its constructor throws when the preload library is
 * missing. It then gives a vault, on its own single-thread pool, the recording MQTT and WebSocket
 * objects below. start_manager adds the USB manager on two more single-thread pools, and TearDown
 * takes everything down in reverse. The device, stamp and magnitude helpers read what the vault
 * publishes, by serial and JSON pointer. sensor, hex, le_float and concat describe the firmware of
 * an emulated device as raw byte maps.
 */
#pragma once

// End-to-end pieces of the USB device tests: an emulated bus (real libusb
// under umockdev), a real vault on its own thread with recording MQTT and
// WebSocket stand-ins, and a USB device manager on its two threads.

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/device/usb/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/testbed/usb_testbed.hpp"
#include "ostrel_test/log_capture.hpp"

namespace usbdev {

using namespace std::chrono_literals;
using nlohmann::json;
namespace tb = ostrel::testbed;
using bytes = std::vector<std::uint8_t>;

// Keeps only the topics, in arrival order, and drops the payloads; the mutex is needed because the
// vault publishes from its own thread while the test reads.
struct recording_mqtt {
    void publish(const std::string& topic, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        topics.push_back(topic);
    }
    // Returns a copy taken under the lock, so the caller can scan it while publishing goes on.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return topics;
    }
    std::mutex mutex;
    std::vector<std::string> topics;
};

struct recording_ws {
    // Each event is parsed on arrival so tests can index its fields; json::parse throws on text
    // that is not JSON.
    void send(std::shared_ptr<const std::string> event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(json::parse(*event));
    }
    std::mutex mutex;
    std::vector<json> events;
};

// The manager arguments a test may vary; start_manager fixes all the others.
struct manager_settings {
    std::uint32_t client_max_retry = 3;
    std::chrono::milliseconds client_polling_interval = 100ms;
    std::chrono::milliseconds client_timeout = 250ms;
    std::chrono::milliseconds detection_interval = 100ms;
    bool zel690_enable = false;
};

// Polls pred (bounded) until it holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 8000ms) {
    return tb::usb_testbed::wait_for(pred, bound);
}

class usb_devices_test : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_unique<ostrel_test::log_capture>();
        // Throws without the preload library: a forgotten preload fails instead of passing on an empty bus.
        bed = std::make_unique<tb::usb_testbed>();
        // The vault runs on vault_pool, apart from the manager's two pools.
        vault = std::make_shared<ostrel::gateway::vault::manager>(vault_pool.get_executor(), "sondehost",
                                                                  json::object());
        // One unit code, the sensor default, is passed for all ten unit arguments of init.
        const auto keep = ostrel::protocol::code_of(ostrel::protocol::unit::sensor_default);
        ASSERT_TRUE(vault->init(keep, keep, keep, keep, keep, keep, keep, keep, keep, keep, mqtt, ws));
    }

    void TearDown() override {
        if (usb) {
            // stop() comes first because each join below waits until its pool has no work left.
            usb->stop();
        }
        execution_pool.join();
        detection_pool.join();
        // The manager is released only after both of its pools have joined, and before the vault
        // pool it may still post to.
        usb.reset();
        vault_pool.join();
        vault.reset();
        // Every libusb handle is closed by now: the emulated bus can go.
        bed.reset();
        log.reset();
    }

    void start_manager(const manager_settings& s = {}) {
        usb = std::make_shared<ostrel::device::usb::manager>(
            execution_pool.get_executor(), detection_pool.get_executor(), 10, 1ms, s.client_max_retry,
            s.client_polling_interval, 1000ms, s.client_timeout, s.detection_interval, 20ms, 10ms, 20ms, 0us,
            s.zel690_enable, 101325.0);
        ASSERT_TRUE(usb->init(vault));
        ASSERT_TRUE(usb->start());
    }

    // Gives a null json when the serial is absent, so published() is just a null test.
    json device(const std::string& serial) {
        const auto all = vault->get_exhaustive_usb_devices();
        return all.contains(serial) ? all.at(serial) : json();
    }
    // Same lookup as device(), but on the vault's non-exhaustive listing.
    json plain_device(const std::string& serial) {
        const auto all = vault->get_usb_devices();
        return all.contains(serial) ? all.at(serial) : json();
    }
    bool published(const std::string& serial) { return !device(serial).is_null(); }

    // The timestamp of a channel's value: it changes with every reading.
    std::string stamp(const std::string& serial, const std::string& channel) {
        const auto d = device(serial);
        const auto ptr = json::json_pointer("/channels/" + channel + "/value/timestamp");
        // An empty string means no device or no timestamp; get<std::string> throws if the
        // timestamp is not a string.
        return d.is_object() && d.contains(ptr) ? d.at(ptr).get<std::string>() : std::string();
    }

    // True once a reading newer than the current one has been published.
    bool refreshed(const std::string& serial, const std::string& channel) {
        // before is read once. If the channel had no value yet, before is "", so the first stamp
        // that appears counts as refreshed.
        const auto before = stamp(serial, channel);
        return eventually([&] {
            const auto now = stamp(serial, channel);
            return !now.empty() && now != before;
        });
    }

    bool logged(const std::string& text) { return log->contains(text); }

    std::unique_ptr<ostrel_test::log_capture> log;
    std::unique_ptr<tb::usb_testbed> bed;
    asio::thread_pool execution_pool{1};
    asio::thread_pool detection_pool{1};
    asio::thread_pool vault_pool{1};
    std::shared_ptr<recording_mqtt> mqtt = std::make_shared<recording_mqtt>();
    std::shared_ptr<recording_ws> ws = std::make_shared<recording_ws>();
    std::shared_ptr<ostrel::gateway::vault::manager> vault;
    std::shared_ptr<ostrel::device::usb::manager> usb;
};

// ------------------------------------------------------------ emulated sensors

inline bytes hex(const std::string& text) {
    // Spaces are removed and the digits are read in pairs as base 16, so "E8 03 01 03" gives
    // {0xE8, 0x03, 0x01, 0x03}. A trailing odd digit is dropped, and a pair that is not hex makes
    // stoul throw.
    bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline bytes le_float(float value) {
    // The four bytes are the host's float representation, copied as is.
    bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// NaN fills the user_points slots that hold no value; the calibration test sets all six entries of
// point 0 this way.
constexpr double unset = std::numeric_limits<double>::quiet_NaN();

// A sensor with the given firmware on bus 1 at `address`.
struct sensor {
    std::string product;
    std::string serial;
    std::vector<std::uint16_t> chip_ids;
    std::map<std::uint8_t, bytes> raw;
    std::map<std::uint8_t, bytes> calibration = {};
    std::map<std::uint8_t, std::array<double, 6>> user_points = {};
    std::uint16_t product_id = 0x0501;

    // The device sits on port path {address}. Its firmware state is then overwritten with this
    // sensor's maps, and the returned handle is what unplug and later firmware edits use.
    std::shared_ptr<tb::fake_device> plug(tb::usb_testbed& bed, std::uint8_t address) const {
        tb::device_config config;
        config.product = product;
        config.serial = serial;
        config.address = address;
        config.port_path = {address};
        config.product_id = product_id;
        auto dev = bed.add_device(config);
        dev->firmware([this](tb::firmware_state& fw) {
            fw.chip_ids = chip_ids;
            fw.raw = raw;
            fw.calibration = calibration;
            fw.user_points = user_points;
        });
        return dev;
    }
};

// Returns NaN when the device is not an object, or the path is missing or not a number. The
// default member is the uncalibrated reading; the service test passes "value" instead.
inline double magnitude(const json& device, const std::string& channel, const char* member = "uncalibrated_value") {
    const auto ptr = json::json_pointer("/channels/" + channel + "/" + member + "/magnitude");
    if (!device.is_object() || !device.contains(ptr) || !device.at(ptr).is_number()) {
        return std::nan("");
    }
    return device.at(ptr).get<double>();
}

} // namespace usbdev
