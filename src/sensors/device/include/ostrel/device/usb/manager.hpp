#pragma once

// The USB device source of the service: detects attached sensors on the
// "usb detection thread", reads their details, runs one device client and one
// polling timer per serial number and the libusb event-processing passes on
// the "usb execution thread", and forwards the device commands there.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/device/vault/handle.hpp"

namespace ostrel::common {
class recurrent_timer;
}
namespace ostrel::gateway::vault {
class manager;
}
namespace ostrel::protocol::usb {
class context;
class device_handle;
} // namespace ostrel::protocol::usb

namespace ostrel::device::usb {

class client;

class manager : public std::enable_shared_from_this<manager> {
public:
    // Create with std::make_shared. Every period must be positive (the caller checks the configured ones).
    manager(asio::any_io_executor execution_executor, asio::any_io_executor detection_executor,
            std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval, std::uint32_t client_max_retry,
            std::chrono::milliseconds client_polling_interval, std::chrono::milliseconds client_brantel_timeout,
            std::chrono::milliseconds client_timeout, std::chrono::milliseconds detection_interval,
            std::chrono::milliseconds detection_details_interval, std::chrono::milliseconds libusb_interval,
            std::chrono::milliseconds libusb_max_duration, std::chrono::microseconds libusb_events_processing_timeout,
            bool zel690_enable, double sea_level_pressure);
    ~manager();
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // False (silently) when already initialised.
    bool init(std::shared_ptr<ostrel::gateway::vault::manager> vault);
    bool start();
    // Posts the stop work to both executors and returns at once; join them afterwards.
    void stop();

    // Device commands: copy, post to the execution thread, return at once.
    void set_asc_enabled(const std::string& serial_number, bool enabled);
    void set_frc_value(const std::string& serial_number, int value);
    void set_kz_ppm(const std::string& serial_number, int ppm);
    void set_user_calibration(const std::string& serial_number, const std::string& channel_name,
                              const nlohmann::json& points, std::uint8_t unit);
    void clear_all_user_calibration(const std::string& serial_number);

private:
    void set_enable_polling(bool enabled);
    void device_list_update();
    void device_list_details();
    void on_device_details(std::set<std::string>& newly_seen, std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                           const std::vector<std::uint8_t>& port_numbers, std::uint16_t vendor_id,
                           std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
                           std::uint8_t firmware_major, std::uint8_t firmware_minor, const std::string& serial_number,
                           std::shared_ptr<ostrel::protocol::usb::device_handle> handle);
    void poll_client(const std::string& serial_number);
    void stop_execution();
    void stop_detection();
    // The ready device client of the serial number, or null after the log line.
    std::shared_ptr<client> ready_client(const std::string& serial_number);

    // Set before start, read-only afterwards, read on both threads.
    // The detection thread only lists devices through the context's libusb
    // context (libusb's device list is thread-safe); everything else of the
    // context runs on the execution thread.
    std::shared_ptr<ostrel::protocol::usb::context> context;
    std::uint64_t max_number_drifts;
    std::chrono::milliseconds min_interval;
    std::uint32_t client_max_retry;
    std::chrono::milliseconds client_polling_interval;
    std::chrono::milliseconds client_brantel_timeout;
    std::chrono::milliseconds client_timeout;
    std::chrono::milliseconds libusb_interval;
    bool zel690_enable;
    double sea_level_pressure;
    asio::any_io_executor execution_executor;
    asio::any_io_executor detection_executor;
    ostrel::device::vault::handle::manager vault_handle; // by init
    // Created with the manager; each runs and is stopped on its executor:
    // detection_timer on the "usb detection thread", the other two on the
    // "usb execution thread".
    std::shared_ptr<ostrel::common::recurrent_timer> detection_timer;
    std::shared_ptr<ostrel::common::recurrent_timer> details_timer;
    std::shared_ptr<ostrel::common::recurrent_timer> events_timer;

    // The owner's thread: init, start, stop and destruction.
    bool initialized = false;
    bool running = false;

    // "usb execution thread" only (start sets polling_enabled before any timer runs;
    // the detection thread hands its handles over by posting).
    bool polling_enabled = false;
    std::map<std::string, std::shared_ptr<client>> clients;
    std::map<std::string, std::shared_ptr<ostrel::common::recurrent_timer>> polling_timers;
    std::mt19937 random_engine; // seeded by the constructor
    std::uniform_int_distribution<std::uint64_t> polling_offset;
    std::deque<std::shared_ptr<ostrel::protocol::usb::device_handle>> pending_handles;
};

} // namespace ostrel::device::usb
