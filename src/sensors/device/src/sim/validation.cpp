/*
 * Checks the simulator settings and every simulated device definition before anything converts
 * their numbers. Each check logs a warning naming the first problem it finds and returns false.
 * validate_settings checks the intervals and the noise ratio, then passes the devices object to
 * validate_devices. validate_devices walks each serial through validate_device, which requires
 * exactly the model's real channels and runs validate_channel on each, and validate_wave when a
 * wave member is present. The first failure ends the whole walk, so one bad device rejects the
 * configuration.
 */
#include <cmath>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ostrel/common/log.hpp>
#include <ostrel/device/sim/utils.hpp>

#include "json_read.hpp"
#include "protocol_tables.hpp"

namespace ostrel::device::sim::utils {

namespace {

using std::chrono::milliseconds;

// Called only when the channel has a wave member. The channel is already known to be an object
// because validate_channel's has_number checks would otherwise have failed.
bool validate_wave(const std::string& serial, const std::string& name, const nlohmann::json& channel) {
    const auto& wave = channel.at("wave");
    if (!wave.is_object()) {
        OSTREL_WARN("sim device({}) channel({}) has an invalid wave definition", serial, name);
        return false;
    }
    if (!detail::has_number(wave, "amplitude") || !detail::has_number(wave, "period") ||
        !detail::has_number(wave, "phase")) {
        OSTREL_WARN("sim device({}) channel({}) has an incomplete wave definition", serial, name);
        return false;
    }
    const auto amplitude = wave.at("amplitude").get<double>();
    const auto period = wave.at("period").get<double>();
    const auto phase = wave.at("phase").get<double>();
    // The period must be strictly positive because the signal builder divides two pi by it to get
    // the angular rate. A negative amplitude is rejected, while any finite phase is accepted.
    if (!std::isfinite(amplitude) || !std::isfinite(period) || !std::isfinite(phase) || !(period > 0.0) ||
        !(amplitude >= 0.0)) {
        OSTREL_WARN("sim device({}) channel({}) has an invalid wave definition", serial, name);
        return false;
    }
    return true;
}

bool validate_channel(const std::string& serial, const std::string& name, const nlohmann::json& channel,
                      milliseconds publish_interval) {
    // Each key must hold a JSON number, so a quoted "5" fails here. The period is read later
    // through whole_number, which cuts a fractional value toward zero (1500.7 becomes 1500) before
    // the multiple check.
    for (const auto* key : {"min", "max", "mean", "stddev", "period"}) {
        if (!detail::has_number(channel, key)) {
            OSTREL_WARN("sim device({}) channel({}) is missing required fields", serial, name);
            return false;
        }
    }
    const auto min = channel.at("min").get<double>();
    const auto max = channel.at("max").get<double>();
    const auto mean = channel.at("mean").get<double>();
    const auto stddev = channel.at("stddev").get<double>();
    const bool finite = std::isfinite(min) && std::isfinite(max) && std::isfinite(mean) && std::isfinite(stddev);
    // The negated comparisons require min <= mean <= max, with equal values allowed. For example,
    // min 0, mean 5 and max 3 fails on max >= mean, while min = mean = max passes as a flat
    // channel.
    if (!finite || !(stddev >= 0.0) || !(max >= mean) || !(max >= min) || !(mean >= min)) {
        OSTREL_WARN("sim device({}) channel({}) has an invalid min({})/mean({})/max({})/stddev({})", serial, name, min,
                    mean, max, stddev);
        return false;
    }
    const auto period = detail::whole_number(channel, "period");
    // whole_number gives nothing for non-finite values or values outside the signed 64-bit range.
    // The message prints an unsigned value as an integer so that a large one is not shown rounded
    // through a double.
    if (!period) {
        // Not representable as a count of milliseconds (non-finite or beyond 64 bits).
        const auto& value = channel.at("period");
        const auto text = value.is_number_unsigned() ? fmt::format("{}", value.get<std::uint64_t>())
                                                     : fmt::format("{}", value.get<double>());
        OSTREL_WARN("sim device({}) channel({}) period({}) must be a positive multiple of publish_interval({})", serial,
                    name, text, publish_interval);
        return false;
    }
    // publish_interval is at least 1 ms here, because validate_devices checks it, so the modulo
    // cannot divide by zero. With a publish_interval of 1000 ms, a period of 3000 passes and 2500
    // fails.
    if (*period <= 0 || *period % publish_interval.count() != 0) {
        OSTREL_WARN("sim device({}) channel({}) period({}) must be a positive multiple of publish_interval({})", serial,
                    name, *period, publish_interval);
        return false;
    }
    if (channel.contains("wave")) {
        return validate_wave(serial, name, channel);
    }
    return true;
}

bool validate_device(const std::string& serial, const nlohmann::json& device, milliseconds publish_interval) {
    if (!detail::is_valid_serial(serial)) {
        OSTREL_WARN("sim device serial({}) is not a valid serial number", serial);
        return false;
    }
    // A device must be an object whose model member is a string; a numeric model is reported as
    // missing.
    if (!device.is_object() || !device.contains("model") || !device.at("model").is_string()) {
        OSTREL_WARN("sim device({}) is missing a model", serial);
        return false;
    }
    const auto model = device.at("model").get<std::string>();
    if (!is_supported_model(model)) {
        OSTREL_WARN("sim device({}) has unsupported model({})", serial, model);
        return false;
    }
    if (!device.contains("channels") || !device.at("channels").is_object()) {
        OSTREL_WARN("sim device({}) is missing a channels object", serial);
        return false;
    }
    const auto& channels = device.at("channels");
    // required_channels lists only the real, non-virtual channels, so a definition must not
    // describe virtual ones. The equal count together with the per-name lookup makes the channel
    // keys exactly the required set, since object keys are unique.
    const auto required = required_channels(model);
    if (channels.size() != required.size()) {
        OSTREL_WARN("sim device({}) channels count({}) does not match model({})'s real channel count({})", serial,
                    channels.size(), model, required.size());
        return false;
    }
    for (const auto& name : required) {
        if (!channels.contains(name)) {
            OSTREL_WARN("sim device({}) is missing channel({}) required by model({})", serial, name, model);
            return false;
        }
        if (!validate_channel(serial, name, channels.at(name), publish_interval)) {
            return false;
        }
    }
    return true;
}

} // namespace

// A model is supported only when it has channel types and a name row of the same length, because
// required_channels pairs names with types by position.
bool is_supported_model(const std::string& model) {
    const auto types = model_channel_types(model);
    const auto* names = detail::channel_names(model);
    return !types.empty() && names != nullptr && names->size() == types.size();
}

std::vector<std::string> required_channels(const std::string& model) {
    std::vector<std::string> result;
    // An unsupported model yields an empty list, which no non-empty channels object can match.
    if (!is_supported_model(model)) {
        return result;
    }
    const auto types = model_channel_types(model);
    const auto& names = *detail::channel_names(model);
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Virtual channels are derived from the real ones, so only real channel names are required
        // in a definition.
        if (!detail::is_virtual_channel_type(types[i])) {
            result.push_back(names[i]);
        }
    }
    return result;
}

bool validate_settings(milliseconds manager_interval, milliseconds tick_interval, milliseconds publish_interval,
                       double noise_fast_ratio, milliseconds noise_slow_period, const nlohmann::json& devices) {
    if (manager_interval < milliseconds{1}) {
        OSTREL_WARN("sim manager_interval({}) must be positive", manager_interval);
        return false;
    }
    // tick_interval is checked for at least 1 ms first, and the short-circuit keeps the modulo
    // from dividing by zero. With a tick of 100 ms, a publish_interval of 1000 passes and 250
    // fails.
    if (tick_interval < milliseconds{1} || publish_interval < milliseconds{1} ||
        publish_interval.count() % tick_interval.count() != 0) {
        OSTREL_WARN("sim publish_interval({}) must be a positive multiple of sim tick_interval({})", publish_interval,
                    tick_interval);
        return false;
    }
    // -0.0 compares equal to 0 and passes; NaN fails every comparison.
    if (!std::isfinite(noise_fast_ratio) || !(noise_fast_ratio >= 0.0)) {
        OSTREL_WARN("sim noise_fast_ratio({}) must be finite and non-negative", noise_fast_ratio);
        return false;
    }
    if (noise_slow_period < milliseconds{1}) {
        OSTREL_WARN("sim noise_slow_period({}) must be positive", noise_slow_period);
        return false;
    }
    return validate_devices(devices, publish_interval);
}

bool validate_devices(const nlohmann::json& devices, milliseconds publish_interval) {
    if (!devices.is_object()) {
        OSTREL_WARN("sim devices config must be a JSON object");
        return false;
    }
    // validate_devices can be called on its own, so it repeats this check; the modulo in
    // validate_channel depends on it.
    if (publish_interval < milliseconds{1}) {
        OSTREL_WARN("sim publish_interval({}) must be positive", publish_interval.count());
        return false;
    }
    // Devices are checked in object key order, and the walk stops at the first invalid one.
    for (const auto& [serial, device] : devices.items()) {
        if (!validate_device(serial, device, publish_interval)) {
            return false;
        }
    }
    return true;
}

} // namespace ostrel::device::sim::utils
