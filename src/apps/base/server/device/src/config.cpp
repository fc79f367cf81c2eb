/*
 * Loads the service settings from a JSON document through one table of field, JSON pointer and
 * reader, expanded by macros into reading, writing back and logging. Each reader checks the JSON
 * type at its pointer; a value that is absent or of another type leaves the field at its default.
 * Numbers are also range-checked against the getter's width and the field's own type, and a value
 * that does not fit is kept out and its pointer added to refused_values. load reads once,
 * skip_load marks a default configuration as loaded, and to_json, to_log_json and to_string render
 * every table field in table order, masking the MQTT password in the two log forms.
 */
#include "ostrel/server/device/config.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/device/sim/utils.hpp"

namespace ostrel::server::device {

namespace {

using json = nlohmann::json;
namespace cj = ostrel::common::json;

// Every setting: field, JSON pointer, how it is read. Declaration order, which
// is also the order of to_json and to_string.
// clang-format off
#define OSTREL_CONFIG_SETTINGS(X)                                                                              \
    X(http_port, "/service/http/port", read_int32)                                                             \
    X(timer_max_number_drifts, "/service/timer/max_number_drifts", read_uint64)                                \
    X(timer_min_interval, "/service/timer/min_interval", read_uint32)                                          \
    X(sleep_awake_duration, "/service/sleep/awake_duration", read_uint32)                                      \
    X(sleep_update_interval, "/service/sleep/update_interval", read_uint32)                                    \
    X(mqtt_update_interval, "/service/mqtt/update_interval", read_uint32)                                      \
    X(mqtt_clients_file, "/service/mqtt/clients/file", read_string)                                            \
    X(mqtt_clients_qos, "/service/mqtt/clients/qos", read_int32)                                               \
    X(mqtt_clients_retain, "/service/mqtt/clients/retain", read_bool)                                          \
    X(mqtt_clients_max_clients, "/service/mqtt/clients/max_clients", read_uint32)                              \
    X(mqtt_clients_defaults_clean_session, "/service/mqtt/clients/defaults/clean_session", read_bool)          \
    X(mqtt_clients_defaults_host, "/service/mqtt/clients/defaults/host", read_string)                          \
    X(mqtt_clients_defaults_keep_alive, "/service/mqtt/clients/defaults/keep_alive", read_uint32)              \
    X(mqtt_clients_defaults_port, "/service/mqtt/clients/defaults/port", read_int32)                           \
    X(mqtt_clients_defaults_protocol_version, "/service/mqtt/clients/defaults/protocol_version", read_int32)   \
    X(mqtt_clients_defaults_ssl, "/service/mqtt/clients/defaults/ssl", read_bool)                              \
    X(mqtt_clients_defaults_reconnect_enable, "/service/mqtt/clients/defaults/reconnect_enable", read_bool)    \
    X(mqtt_clients_defaults_reconnect_min_delay, "/service/mqtt/clients/defaults/reconnect_min_delay",         \
      read_uint32)                                                                                              \
    X(mqtt_clients_defaults_reconnect_max_delay, "/service/mqtt/clients/defaults/reconnect_max_delay",         \
      read_uint32)                                                                                              \
    X(mqtt_clients_defaults_username, "/service/mqtt/clients/defaults/username", read_string)                  \
    X(mqtt_clients_defaults_password, "/service/mqtt/clients/defaults/password", read_string)                  \
    X(varnholt_udp_port, "/service/varnholt/udp_port", read_uint32)                                            \
    X(varnholt_server_detection_interval, "/service/varnholt/server_detection_interval", read_uint32)          \
    X(varnholt_client_list_interval, "/service/varnholt/client_list_interval", read_uint32)                    \
    X(varnholt_reconnect_backoff_factor, "/service/varnholt/reconnect_backoff_factor", read_uint32)            \
    X(varnholt_reconnect_backoff_max, "/service/varnholt/reconnect_backoff_max", read_uint32)                  \
    X(varnholt_ping_interval, "/service/varnholt/ping_interval", read_uint32)                                  \
    X(varnholt_max_pong_response_timeout, "/service/varnholt/max_pong_response_timeout", read_uint32)          \
    X(varnholt_data_interval, "/service/varnholt/data_interval", read_uint32)                                  \
    X(varnholt_enable_udp_scan, "/service/varnholt/enable_udp_scan", read_bool)                                \
    X(varnholt_clients_file, "/service/varnholt/clients/file", read_string)                                    \
    X(usb_client_max_retry, "/service/usb/client_max_retry", read_uint32)                                      \
    X(usb_client_polling_interval, "/service/usb/client_polling_interval", read_uint32)                        \
    X(usb_client_brantel_timeout, "/service/usb/client_brantel_timeout", read_uint32)                          \
    X(usb_client_timeout, "/service/usb/client_timeout", read_uint32)                                          \
    X(usb_detection_interval, "/service/usb/detection_interval", read_uint32)                                  \
    X(usb_detection_details_interval, "/service/usb/detection_details_interval", read_uint32)                  \
    X(usb_libusb_events_processing_timeout, "/service/usb/libusb_events_processing_timeout", read_uint32)      \
    X(usb_libusb_interval, "/service/usb/libusb_interval", read_uint32)                                        \
    X(usb_libusb_max_duration, "/service/usb/libusb_max_duration", read_uint32)                                \
    X(usb_zel690_enable, "/service/usb/zel690_enable", read_bool)                                              \
    X(sim_enable, "/service/sim/enable", read_bool)                                                            \
    X(sim_manager_interval, "/service/sim/manager_interval", read_uint32)                                      \
    X(sim_tick_interval, "/service/sim/tick_interval", read_uint32)                                            \
    X(sim_publish_interval, "/service/sim/publish_interval", read_uint32)                                      \
    X(sim_noise_harmonics, "/service/sim/noise_harmonics", read_uint32)                                        \
    X(sim_noise_fast_ratio, "/service/sim/noise_fast_ratio", read_double)                                      \
    X(sim_noise_slow_period, "/service/sim/noise_slow_period", read_int64)                                     \
    X(sim_devices, "/service/sim/devices", read_object)                                                        \
    X(default_temperature_unit, "/service/units/default/temperature", read_string)                             \
    X(default_pressure_unit, "/service/units/default/pressure", read_string)                                   \
    X(default_frequency_unit, "/service/units/default/frequency", read_string)                                 \
    X(default_voltage_unit, "/service/units/default/voltage", read_string)                                     \
    X(default_current_unit, "/service/units/default/current", read_string)                                     \
    X(default_power_unit, "/service/units/default/power", read_string)                                         \
    X(default_length_unit, "/service/units/default/length", read_string)                                       \
    X(default_concentration_unit, "/service/units/default/concentration", read_string)                         \
    X(default_relative_humidity_unit, "/service/units/default/relative_humidity", read_string)                 \
    X(default_light_intensity_unit, "/service/units/default/light_intensity", read_string)                     \
    X(default_sea_level_pressure, "/service/units/default/sea_level_pressure", read_double)                    \
    X(logs_enable_debug, "/other/logs_enable_debug", read_bool)                                                \
    X(logs_enable_trace, "/other/logs_enable_trace", read_bool)
// clang-format on

template <typename T>
struct is_duration : std::false_type {};
// Matches any std::chrono::duration whatever its representation and period, so the duration
// branches below catch milliseconds, seconds and the rest alike.
template <typename Rep, typename Period>
struct is_duration<std::chrono::duration<Rep, Period>> : std::true_type {};

// Unsigned fields as unsigned integers, signed ones and duration counts as
// signed integers, the rest as themselves.
template <typename T>
json json_value(const T& value) {
    // Only the count is written, so milliseconds(250) becomes 250; the unit comes back from the
    // field's type when the document is read again.
    if constexpr (is_duration<T>::value) {
        return static_cast<std::int64_t>(value.count());
    } else if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
        // bool is tested here first because std::is_unsigned_v<bool> is true; left to the next
        // branch, true would be written as the number 1.
        return value;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        // Widened to 64 bits so the JSON value stays an unsigned number, e.g. a uint32 of
        // 4000000000 is not turned negative.
        return static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(value);
    } else {
        // Strings and the simulated devices object are copied into the document as they are.
        return value;
    }
}

// What a field holds the number in: a duration its count.
template <typename T>
struct stored {
    using type = T;
};
// For a duration the range check below has to test its rep, e.g. the std::int64_t count of
// std::chrono::milliseconds, not the duration type.
template <typename Rep, typename Period>
struct stored<std::chrono::duration<Rep, Period>> {
    using type = Rep;
};

// The JSON number fits G and, for a duration, its count; fractions are cut
// toward zero as before.
template <typename G, typename T>
bool fits(const json& value) {
    using target = typename stored<T>::type;
    // For an integer in the document, the value must fit G and then, once cast to G, fit the
    // field's storage; e.g. -5 read through read_uint32 fails std::in_range<std::uint32_t> and is
    // refused.
    const auto within = [](auto number) {
        if constexpr (std::is_floating_point_v<G> && std::is_floating_point_v<target>) {
            return true;
        } else {
            return std::in_range<G>(number) && std::in_range<target>(static_cast<G>(number));
        }
    };
    // Checked first because nlohmann::json also calls a non-negative integer is_number_integer;
    // reading 18446744073709551615 as std::int64_t would wrap before the range test.
    if (value.is_number_unsigned()) {
        return within(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return within(value.get<std::int64_t>());
    }
    // The document holds a floating number here; a floating getter takes it without a range test.
    if constexpr (std::is_floating_point_v<G>) {
        return true;
    } else {
        // For an integer getter the fraction is cut first: 3.9 becomes 3 and -0.5 becomes -0,
        // which passes the lower bound of 0 for an unsigned G.
        const double number = std::trunc(value.get<double>());
        // 2^63 and 2^64 are where the 64-bit ranges end; doubles hold them exactly.
        return number >= static_cast<double>(std::numeric_limits<G>::lowest()) &&
               number < std::ldexp(1.0, std::numeric_limits<G>::digits) &&
               std::in_range<target>(static_cast<G>(number));
    }
}

// A number read through the getter of width G, then stored in the field: a
// narrower unsigned result widens into a duration's count without sign
// extension. A number the field cannot hold (a negative port, say) is
// refused: the field keeps its value and `refused` gets the pointer.
template <typename G, typename T>
void read_number(const json& document, const char* pointer, T& field, std::vector<std::string>& refused) {
    // A missing setting or one of another JSON type is not listed as refused; the field simply
    // keeps its default.
    if (!cj::is_number(document, {pointer}, false)) {
        return;
    }
    // The range test runs on the raw JSON value, before any getter converts it, so a value that
    // would wrap or be cut short never reaches the field.
    if (!fits<G, T>(document.at(json::json_pointer(pointer)))) {
        OSTREL_WARN("config value of({}) is out of range: keeping({}) and leaving the file as written", pointer,
                    json_value(field).dump());
        // Refusals collect across the whole load; load itself still succeeds and leaves the
        // decision to whoever reads refused_values.
        refused.emplace_back(pointer);
        return;
    }
    const G value = cj::get_number<G>(document, pointer, G{});
    // fits has already shown that the count type holds the value, so this cast does not lose
    // anything; e.g. 250 through read_uint32 gives milliseconds{250}.
    if constexpr (is_duration<T>::value) {
        field = T{static_cast<typename T::rep>(value)};
    } else {
        field = static_cast<T>(value);
    }
}

// These wrappers only fix the getter width; they share the four-argument form of read_bool,
// read_string and read_object so that one macro can call any reader named in the table.
template <typename T>
void read_int32(const json& d, const char* p, T& f, std::vector<std::string>& r) {
    read_number<std::int32_t>(d, p, f, r);
}
template <typename T>
void read_uint32(const json& d, const char* p, T& f, std::vector<std::string>& r) {
    read_number<std::uint32_t>(d, p, f, r);
}
template <typename T>
void read_int64(const json& d, const char* p, T& f, std::vector<std::string>& r) {
    read_number<std::int64_t>(d, p, f, r);
}
template <typename T>
void read_uint64(const json& d, const char* p, T& f, std::vector<std::string>& r) {
    read_number<std::uint64_t>(d, p, f, r);
}
template <typename T>
void read_double(const json& d, const char* p, T& f, std::vector<std::string>& r) {
    read_number<double>(d, p, f, r);
}

// Booleans, strings and objects have no range, so these readers never add to the refused list and
// ignore that argument.
void read_bool(const json& document, const char* pointer, bool& field, std::vector<std::string>&) {
    if (cj::is_boolean(document, {pointer}, false)) {
        field = cj::get_bool(document, pointer, false);
    }
}

void read_string(const json& document, const char* pointer, std::string& field, std::vector<std::string>&) {
    if (cj::is_string(document, {pointer}, false)) {
        field = cj::get_string(document, pointer, std::string{});
    }
}

// A document that has this object replaces the default simulated devices as a whole; entries are
// not merged.
void read_object(const json& document, const char* pointer, json& field, std::vector<std::string>&) {
    if (cj::is_object(document, {pointer}, false)) {
        field = cj::get_object(document, pointer, json::object());
    }
}

// Adds ", name(value)" to the line, e.g. ", http_port(8080)"; fmt/chrono lets duration fields
// print with their unit suffix.
template <typename T>
void append(std::string& line, const char* name, const T& value) {
    fmt::format_to(std::back_inserter(line), ", {}({})", name, value);
}

// The simulated devices are left out of the line.
void append(std::string&, const char*, const json&) {}

// Has to equal the pointer of the mqtt_clients_defaults_password row in the table, since
// to_log_json overwrites exactly this path.
const char* const password_pointer = "/service/mqtt/clients/defaults/password";

} // namespace

// The simulated devices start from the default set, so a document without /service/sim/devices
// still describes devices.
config::config() : sim_devices(ostrel::device::sim::utils::default_devices()) {}

// A second call reads nothing and returns false; the first reads every table row in order and
// returns true even when some values were refused.
bool config::load(const nlohmann::json& document) {
    if (is_loaded) {
        return false;
    }
// Each table row becomes one call, e.g. read_int32(document, "/service/http/port", http_port,
// refused_values);.
#define OSTREL_READ(field, pointer, reader) reader(document, pointer, field, refused_values);
    OSTREL_CONFIG_SETTINGS(OSTREL_READ)
#undef OSTREL_READ
    is_loaded = true;
    return true;
}

// Marks the configuration as loaded with its defaults, so harness::load accepts it; if already
// loaded it only warns and changes nothing.
void config::skip_load() {
    if (!is_loaded) {
        is_loaded = true;
        return;
    }
    OSTREL_WARN("cannot skip load, already loaded");
}

// Assigning through a json_pointer makes the intermediate objects, so the result is the same
// nested tree the pointers describe, password included in clear.
nlohmann::json config::to_json() const {
    json document = json::object();
#define OSTREL_WRITE(field, pointer, reader) document[json::json_pointer(pointer)] = json_value(field);
    OSTREL_CONFIG_SETTINGS(OSTREL_WRITE)
#undef OSTREL_WRITE
    return document;
}

// Same tree as to_json with the password path overwritten, for use where the document is logged.
nlohmann::json config::to_log_json() const {
    auto document = to_json();
    document[json::json_pointer(password_pointer)] = masked_secret;
    return document;
}

// The local variable below shadows the member of the same name, so when the macro reaches the
// password row it prints masked_secret instead of the stored value.
std::string config::to_string() const {
    std::string line = fmt::format("is_loaded({})", is_loaded);
    // The password never reaches a log line.
    const std::string mqtt_clients_defaults_password = masked_secret;
// #field turns the member name into the label, and the json overload of append drops sim_devices
// from the line.
#define OSTREL_TEXT(field, pointer, reader) append(line, #field, field);
    OSTREL_CONFIG_SETTINGS(OSTREL_TEXT)
#undef OSTREL_TEXT
    return line;
}

} // namespace ostrel::server::device
