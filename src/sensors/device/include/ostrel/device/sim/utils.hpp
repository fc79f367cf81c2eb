#pragma once

// Simulated devices: settings and definitions, channel signals and the
// documents a simulated device publishes. Free functions without state of
// their own; none throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::device::sim::utils {

// The two models that can be simulated (product names of the definition tables).
inline constexpr const char* temperature_model = "VCP-ZEL210";
inline constexpr const char* pressure_temperature_humidity_model = "VCP-ZEL340";

// The maker's vendor text carried by the documents of a simulated device.
extern const std::string manufacturer;

// ---- settings and definitions ----

// The built-in definition of the two default simulated devices, "SIM0001" and "SIM0002".
nlohmann::json default_devices();

// Channel types of a simulated model in channel order; empty for any other model.
std::vector<std::uint16_t> model_channel_types(const std::string& model);

// True when the model is simulated and its channel-type list matches its API v1 name row in length.
bool is_supported_model(const std::string& model);

// API v1 names of the model's non-virtual channels, in table order; empty when not supported.
std::vector<std::string> required_channels(const std::string& model);

// Checks the "/service/sim" settings, then the device definitions; logs the first failure.
bool validate_settings(std::chrono::milliseconds manager_interval, std::chrono::milliseconds tick_interval,
                       std::chrono::milliseconds publish_interval, double noise_fast_ratio,
                       std::chrono::milliseconds noise_slow_period, const nlohmann::json& devices);

// Checks the device definitions ("/service/sim/devices"); logs the first failure.
bool validate_devices(const nlohmann::json& devices, std::chrono::milliseconds publish_interval);

// ---- channel signal ----

struct sine_component {
    double amplitude{0.0}; // channel unit
    double omega{0.0};     // radians per millisecond
    double phase{0.0};     // radians
};

using channel_signal = std::function<double(std::chrono::milliseconds)>;

// Builds the signal of one validated channel definition; draws every random number it will
// ever need from rng now. The signal is mean + noise + wave, clamped to [min, max].
channel_signal make_channel_signal(const nlohmann::json& channel, std::chrono::milliseconds publish_interval,
                                   std::uint64_t noise_harmonics, double noise_fast_ratio,
                                   std::chrono::milliseconds noise_slow_period, std::mt19937& rng);

// ---- documents ----

nlohmann::json make_product_document(const std::string& model);
nlohmann::json make_exhaustive_product_document(const std::string& model);
nlohmann::json make_device_document(const std::string& serial, const std::string& model, const nlohmann::json& values,
                                    std::chrono::milliseconds period);
nlohmann::json make_exhaustive_device_document(const std::string& serial, const std::string& model,
                                               const nlohmann::json& values, std::chrono::milliseconds period);
// Takes the values by value: a caller done with them moves them into the patch.
nlohmann::json make_value_patch(const std::string& model, nlohmann::json values);
nlohmann::json make_exhaustive_value_patch(const std::string& model, const nlohmann::json& values);

} // namespace ostrel::device::sim::utils
