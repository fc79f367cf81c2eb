#pragma once

// One USB sensor, identified by its serial number. Discovers the device's
// channels once per life, then on every polling tick reads, converts and
// user-calibrates them, runs the computed channels and publishes the device
// into the vault ("usbmorel"). Carries out the calibration and CO2-sensor
// commands between readings. Every member function and every protocol
// callback runs on the "usb execution thread": no locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/common/log_site.hpp"
#include "ostrel/device/vault/handle.hpp"
#include "ostrel/protocol/calibration.hpp"
#include "ostrel/protocol/conversion/conversion.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/quantity.hpp"
#include "ostrel/protocol/virtual/virtual_channels.hpp"

namespace ostrel::protocol::usb {
class context;
class client;
class device_handle;
} // namespace ostrel::protocol::usb

namespace ostrel::device::usb {

// The vault interface name of every USB device.
inline constexpr const char* usb_interface = "usbmorel";

class client : public std::enable_shared_from_this<client> {
public:
    // Create with std::make_shared; the protocol client is registered with the context here.
    client(ostrel::device::vault::handle::manager vault_handle, std::shared_ptr<ostrel::protocol::usb::context> context,
           std::chrono::milliseconds timeout, std::chrono::milliseconds polling_interval,
           const std::string& serial_number, bool brantel_device, unsigned int max_retry, double sea_level_pressure);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // True when the protocol client was initialised with the handle and started.
    bool start(std::shared_ptr<ostrel::protocol::usb::device_handle> handle, std::uint8_t bus, std::uint8_t address,
               std::uint8_t port, const std::vector<std::uint8_t>& port_numbers, std::uint16_t vendor_id,
               std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
               std::uint8_t firmware_version_major, std::uint8_t firmware_version_minor);
    // Withdraws the device from the vault, resets the client and stops its protocol client.
    void stop();
    // Polling entry: starts one reading when ready and idle.
    void get_data();

    // Commands; each refuses (with a log line) when not ready, unsupported or out of range.
    bool set_user_calibration(const std::string& channel_name, std::uint8_t unit,
                              const std::array<ostrel::protocol::point, 1>& points);
    bool set_user_calibration(const std::string& channel_name, std::uint8_t unit,
                              const std::array<ostrel::protocol::point, 2>& points);
    bool set_user_calibration(const std::string& channel_name, std::uint8_t unit,
                              const std::array<ostrel::protocol::point, 3>& points);
    bool clear_all_user_calibration();
    void get_asc_enabled();
    void set_asc_enabled(bool enabled);
    void set_frc_value(std::int32_t target);
    void set_kz_ppm(std::int32_t ppm);

    // Document builders: read the client, change nothing.
    void build_device_documents(nlohmann::json& device, nlohmann::json& exhaustive_device) const;
    void build_update_patches(nlohmann::json& patch, nlohmann::json& exhaustive_patch) const;
    void build_product_documents(nlohmann::json& product, nlohmann::json& exhaustive_product) const;

    bool is_started() const { return life.started; }
    bool is_ready() const { return life.ready; }
    bool is_brantel_device() const { return brantel_device; }
    std::chrono::milliseconds get_timeout() const { return timeout; }
    const std::string& get_serial_number() const { return serial_number; }
    const std::shared_ptr<ostrel::protocol::usb::client>& get_protocol_client() const { return protocol_client; }

private:
    // False, with a debug line at the caller's, while the device cannot take a command yet.
    bool ready_for_commands(ostrel::common::log_site site = ostrel::common::log_site::current()) const;
    template <std::size_t N>
    bool record_user_calibration(const std::string& channel_name, std::uint8_t unit,
                                 const std::array<ostrel::protocol::point, N>& points);

    void set_descriptor(std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                        const std::vector<std::uint8_t>& port_numbers, std::uint16_t vendor_id,
                        std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
                        std::uint8_t firmware_version_major, std::uint8_t firmware_version_minor);
    void init_callbacks();
    void reset();
    void start_get_data();

    // Reading chain.
    void on_ready();
    void on_number_channels(std::uint8_t count);
    void on_channel_chip_id(std::uint8_t channel, std::uint16_t chip_id);
    void on_channel_calibration(std::uint8_t index, std::vector<std::uint8_t> bytes);
    void on_channel_user_calibration(std::uint8_t channel, bool valid, ostrel::protocol::points points);
    void on_channel_raw(std::uint8_t channel, std::vector<std::uint8_t> bytes);
    void on_unavailable();
    void request_user_calibration_from(std::size_t channel);
    void request_raw_data();
    void create_virtual_channels();
    void init_channel_details();
    void publish();

    // Write completions and sensor replies.
    void on_zel470_asc_received(bool state);
    void on_zel470_asc_sent(bool state);
    void on_zel470_frc_sent(int value);
    void on_zel580_kz_sent(int value);
    void on_legacy_user_calibration_sent(bool ok, std::uint8_t channel, std::uint8_t point_index);
    void on_user_calibration_points_sent(bool ok, std::uint8_t channel, std::uint8_t point_index);
    void on_user_calibration_coeffs_sent(std::uint8_t channel, std::uint8_t coeff_index);
    void apply_pending_user_calibration();
    void process_user_calibration_writes();
    void write_point(std::uint8_t channel, std::uint8_t point_index);
    void write_coefficient(std::uint8_t channel, std::uint8_t coeff_index);
    void finish_channel_writes(std::uint8_t channel);

    // Quantity JSON in the configured default unit.
    nlohmann::json value_json(const ostrel::protocol::quantity& q, std::chrono::system_clock::time_point time) const;
    nlohmann::json user_calibration_json(std::size_t channel) const;

    // Configuration.
    ostrel::device::vault::handle::manager vault_handle;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds polling_interval;
    std::string serial_number;
    bool brantel_device;
    double sea_level_pressure;
    std::shared_ptr<ostrel::protocol::usb::client> protocol_client;

    // Set when the protocol client's callbacks are first registered; they
    // serve every later life.
    bool callbacks_initialized = false;

    // What one life of the device, from start() to stop(), found out and is
    // doing. reset() replaces it whole, so that nothing of it survives an
    // unplug and re-plug; every per-life member belongs here.
    struct life_state {
        // State flags.
        bool started = false;
        bool ready = false;
        bool first_user_calibration_pass = true;
        bool user_calibration_scanned = false;
        bool has_any_user_calibration = false;
        bool simple_calibration = false;
        bool getting_data = false;
        bool get_data_requested = false;
        bool set_user_calibration_in_progress = false;
        bool set_user_calibration_pending = false;
        bool virtual_channels_created = false;
        bool channel_details_initialized = false;

        // Descriptor.
        bool asc_support = false;
        bool frc_support = false;
        bool kz_support = false;
        std::uint8_t bus = 0;
        std::uint8_t address = 0;
        std::uint8_t port = 0;
        std::vector<std::uint8_t> port_numbers;
        std::uint16_t vendor_id = 0;
        std::uint16_t product_id = 0;
        std::uint8_t firmware_version_major = 0;
        std::uint8_t firmware_version_minor = 0;
        std::string product;
        std::string manufacturer;
        std::string model;

        // Physical channels.
        std::uint8_t number_channels = 0;
        std::vector<std::string> channel_names;
        std::vector<std::uint16_t> chip_ids;
        std::vector<bool> channel_internal;
        std::vector<ostrel::protocol::quantity> uncalibrated_values;
        std::vector<ostrel::protocol::quantity> calibrated_values;
        std::vector<ostrel::protocol::channel_calibration_layout> calibration_layout;
        std::uint8_t calibration_block_count = 0;
        std::vector<std::vector<std::uint8_t>> calibration_blocks;
        std::vector<std::size_t> calibration_block_lengths;
        std::vector<std::vector<std::uint8_t>> channel_calibrations;
        std::uint8_t first_user_calibration_channel = 0;
        std::vector<bool> has_user_calibration;
        std::vector<ostrel::protocol::points> user_calibration_points;

        // User-calibration writes.
        std::vector<bool> pending_user_calibration;
        std::vector<ostrel::protocol::points> pending_user_calibration_points;
        std::vector<ostrel::protocol::calibration_coefficients> pending_user_calibration_coeffs;
        bool legacy_user_calibration = true;
        std::vector<bool> active_user_calibration;
        std::vector<ostrel::protocol::points> active_user_calibration_points;
        std::vector<ostrel::protocol::calibration_coefficients> active_user_calibration_coeffs;

        // Computed channels.
        std::uint8_t number_virtual_channels = 0;
        std::vector<std::string> virtual_channel_names;
        std::vector<std::uint16_t> virtual_channel_types;
        std::vector<bool> virtual_channel_internal;
        std::vector<std::uint16_t> calibrated_virtual_channel_types;
        std::vector<bool> virtual_has_user_calibration;
        std::vector<ostrel::protocol::quantity> uncalibrated_virtual_values;
        std::vector<ostrel::protocol::quantity> calibrated_virtual_values;
        std::vector<ostrel::protocol::virtual_channel_updater> uncalibrated_virtual_updaters;
        std::vector<ostrel::protocol::virtual_channel_updater> calibrated_virtual_updaters;

        // Other.
        std::optional<bool> asc_enabled;
        std::vector<std::uint16_t> channel_indexes;
    };
    life_state life;
};

} // namespace ostrel::device::usb
