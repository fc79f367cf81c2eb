#pragma once

// Every setting of sondehost with its default. load() reads the configuration
// document (a missing key or one of the wrong JSON type keeps its value),
// to_json() gives the document written to the configuration file.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::server::device {

class config {
public:
    config();

    // False, changing nothing, when already loaded.
    bool load(const nlohmann::json& document);
    // Marks the record loaded with the values it holds.
    void skip_load();
    nlohmann::json to_json() const;
    // The JSON form for log lines: the MQTT password replaced by "****".
    nlohmann::json to_log_json() const;
    // One line "name(value), ..." of every setting but the simulated devices;
    // the MQTT password is shown as "****".
    std::string to_string() const;

    bool is_loaded = false;
    // JSON pointers of the numbers load() refused as out of range for their
    // setting: the setting kept its value, and the file keeps the user's.
    std::vector<std::string> refused_values;
    std::uint32_t http_port = 11395;
    std::uint64_t timer_max_number_drifts = 10;
    std::chrono::milliseconds timer_min_interval{1};
    std::chrono::milliseconds sleep_awake_duration{2000};
    std::chrono::milliseconds sleep_update_interval{100};
    std::chrono::milliseconds mqtt_update_interval{500};
    std::string mqtt_clients_file = "ostrel-mqtt-clients-config.json";
    std::int32_t mqtt_clients_qos = 0;
    bool mqtt_clients_retain = true;
    // The most brokers: each holds a socket, so the limit keeps descriptors for the rest.
    std::uint32_t mqtt_clients_max_clients = 64;
    bool mqtt_clients_defaults_clean_session = true;
    std::string mqtt_clients_defaults_host = "localhost";
    std::chrono::seconds mqtt_clients_defaults_keep_alive{60};
    std::int32_t mqtt_clients_defaults_port = 1883;
    std::int32_t mqtt_clients_defaults_protocol_version = 4;
    bool mqtt_clients_defaults_ssl = false;
    bool mqtt_clients_defaults_reconnect_enable = true;
    std::chrono::milliseconds mqtt_clients_defaults_reconnect_min_delay{1000};
    std::chrono::milliseconds mqtt_clients_defaults_reconnect_max_delay{60000};
    std::string mqtt_clients_defaults_username;
    std::string mqtt_clients_defaults_password;
    std::uint32_t varnholt_udp_port = 10395;
    std::chrono::milliseconds varnholt_server_detection_interval{5000};
    std::chrono::milliseconds varnholt_client_list_interval{1000};
    std::uint32_t varnholt_reconnect_backoff_factor = 2;
    std::chrono::milliseconds varnholt_reconnect_backoff_max{300000};
    std::chrono::milliseconds varnholt_ping_interval{200};
    std::chrono::milliseconds varnholt_max_pong_response_timeout{500};
    std::chrono::milliseconds varnholt_data_interval{30};
    bool varnholt_enable_udp_scan = true;
    std::string varnholt_clients_file = "ostrel-varnholt-clients-config.json";
    std::uint32_t usb_client_max_retry = 3;
    std::chrono::milliseconds usb_client_polling_interval{100};
    std::chrono::milliseconds usb_client_brantel_timeout{1000};
    std::chrono::milliseconds usb_client_timeout{50};
    std::chrono::milliseconds usb_detection_interval{500};
    std::chrono::milliseconds usb_detection_details_interval{50};
    std::chrono::microseconds usb_libusb_events_processing_timeout{0};
    std::chrono::milliseconds usb_libusb_interval{25};
    std::chrono::milliseconds usb_libusb_max_duration{20};
    bool usb_zel690_enable = false;
    bool sim_enable = false;
    std::chrono::milliseconds sim_manager_interval{500};
    std::chrono::milliseconds sim_tick_interval{25};
    std::chrono::milliseconds sim_publish_interval{50};
    std::uint32_t sim_noise_harmonics = 8;
    double sim_noise_fast_ratio = 0.2;
    std::chrono::milliseconds sim_noise_slow_period{30000};
    nlohmann::json sim_devices;
    std::string default_temperature_unit = "celsius";
    std::string default_pressure_unit = "kpa";
    std::string default_frequency_unit = "mhz";
    std::string default_voltage_unit = "volt";
    std::string default_current_unit = "amp";
    std::string default_power_unit = "watt";
    std::string default_length_unit = "sensor_default";
    std::string default_concentration_unit = "sensor_default";
    std::string default_relative_humidity_unit = "rh";
    std::string default_light_intensity_unit = "sensor_default";
    double default_sea_level_pressure = 101325.0;
    bool logs_enable_debug = false;
    bool logs_enable_trace = false;
};

// What every log line shows in place of the MQTT password.
inline constexpr const char* masked_secret = "****";

} // namespace ostrel::server::device
