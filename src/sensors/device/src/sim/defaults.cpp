#include <map>
#include <string>

#include <fmt/format.h>

#include <ostrel/device/sim/utils.hpp>

namespace ostrel::device::sim::utils {

namespace {

// Kept as JSON text so that the number kinds (float where a decimal point is written,
// unsigned otherwise) are exactly those of the configuration file.
constexpr const char* default_devices_text = R"({{
    "SIM0001": {{
        "model": "{0}",
        "channels": {{
            "temperature": {{"min": 15.0, "max": 30.0, "mean": 22.0, "stddev": 2.0, "period": 30000}}
        }}
    }},
    "SIM0002": {{
        "model": "{1}",
        "channels": {{
            "atmospheric_pressure": {{"min": 98000, "max": 103000, "mean": 101000, "stddev": 300, "period": 30000,
                                      "wave": {{"amplitude": 800, "period": 600000, "phase": 0}}}},
            "temperature": {{"min": 18, "max": 26, "mean": 22, "stddev": 1.0, "period": 30000}},
            "relative_humidity": {{"min": 30, "max": 60, "mean": 45, "stddev": 2, "period": 30000}}
        }}
    }}
}})";

const std::map<std::string, std::vector<std::uint16_t>>& simulated_models() {
    // Channel types in channel order; they line up with the models' API v1 name rows.
    static const std::map<std::string, std::vector<std::uint16_t>> table{
        {temperature_model, {52}},
        {pressure_temperature_humidity_model, {21, 32, 25, 256, 257, 258, 262}},
    };
    return table;
}

} // namespace

nlohmann::json default_devices() {
    return nlohmann::json::parse(
        fmt::format(default_devices_text, temperature_model, pressure_temperature_humidity_model), nullptr, true,
        false);
}

std::vector<std::uint16_t> model_channel_types(const std::string& model) {
    const auto& table = simulated_models();
    const auto found = table.find(model);
    return found == table.end() ? std::vector<std::uint16_t>{} : found->second;
}

} // namespace ostrel::device::sim::utils
