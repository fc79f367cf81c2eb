/*
 * Shared protocol helpers: reading, printing and JSON-encoding a quantity according to its type
 * tag, and calibration points that use NaN for an unset coordinate and travel either as JSON or as
 * a little-endian byte block. A table built at compile time gives each channel type code a long
 * name, a short name and a native unit. Identification constants hold placeholder serials and USB
 * vendor ids. The quantity helpers read only the accessor that matches the tag, and error
 * quantities carry their code as a signed integer. Unknown tags, channel codes past the table and
 * failed unit conversions each fall back to a fixed default instead of failing.
 */
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/vault/timestamp.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/definitions.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/quantity.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel/protocol/usb_ids.hpp"

namespace ostrel::protocol {

// ---- quantity --------------------------------------------------------------

double quantity_value(const quantity& q) noexcept {
    // The tag picks the accessor. An error quantity yields its code as a number, so callers must
    // test the tag before trusting the value.
    switch (q.type) {
    case quantity_type::floating: return static_cast<double>(q.float_value());
    case quantity_type::unsigned_integer: return static_cast<double>(q.uint_value());
    case quantity_type::signed_integer:
    case quantity_type::error: return static_cast<double>(q.int_value());
    }
    // Reached only for a tag outside the enumerators.
    return std::numeric_limits<double>::quiet_NaN();
}

std::string quantity_to_string(const quantity& q) {
    const auto unit_code = static_cast<unsigned>(q.unit);
    const auto type_code = static_cast<unsigned>(q.type);
    // Unit and type print as their numeric codes; the value is read through the accessor the tag
    // selects.
    switch (q.type) {
    case quantity_type::floating:
        return fmt::format("quantity: unit({}), type({}) and value({})", unit_code, type_code, q.float_value());
    case quantity_type::unsigned_integer:
        return fmt::format("quantity: unit({}), type({}) and value({})", unit_code, type_code, q.uint_value());
    case quantity_type::signed_integer:
    case quantity_type::error:
        return fmt::format("quantity: unit({}), type({}) and value({})", unit_code, type_code, q.int_value());
    }
    return "unknown";
}

std::string quantity_error_to_string(std::int32_t code) {
    // Any code that is not one of the enumerators gives "Undefined Error".
    switch (static_cast<quantity_error>(code)) {
    case quantity_error::no_data: return "No Data";
    case quantity_error::saturated: return "Saturated";
    case quantity_error::sensor_error: return "Sensor Error";
    case quantity_error::probe_disconnected: return "Probe Disconnected";
    case quantity_error::out_of_range: return "Out Of Range";
    case quantity_error::invalid_data: return "Invalid Data";
    case quantity_error::sensor_shorted: return "Sensor Shorted";
    case quantity_error::unknown_chip: return "Unknown Chip";
    case quantity_error::tick: return "Tick";
    }
    return "Undefined Error";
}

nlohmann::json quantity_to_json(const quantity& q, std::chrono::system_clock::time_point time) {
    // Formats the time with the vault's timestamp helper and delegates, so both overloads emit the
    // same shape.
    return quantity_to_json(q, gateway::vault::json::format_timestamp(time));
}

// Always returns an object with timestamp, unit and magnitude. Errors set magnitude to null and
// add a label, so a probe_disconnected quantity yields "error": "Probe Disconnected".
nlohmann::json quantity_to_json(const quantity& q, std::string timestamp) {
    nlohmann::json out = nlohmann::json::object();
    out["timestamp"] = std::move(timestamp);
    out["unit"] = unit_to_json(q.unit);
    switch (q.type) {
    // The float is widened so the JSON carries a double.
    case quantity_type::floating: out["magnitude"] = static_cast<double>(q.float_value()); break;
    case quantity_type::unsigned_integer: out["magnitude"] = q.uint_value(); break;
    case quantity_type::signed_integer: out["magnitude"] = q.int_value(); break;
    case quantity_type::error:
        out["magnitude"] = nullptr;
        out["error"] = quantity_error_to_string(q.int_value());
        break;
    default:
        out["magnitude"] = nullptr;
        out["error"] = "unknown quantity type";
        break;
    }
    return out;
}

// ---- calibration points ----------------------------------------------------

point point::from_words(std::uint64_t x_bits, std::uint64_t y_bits) noexcept {
    // Reinterprets the raw 64-bit patterns as IEEE doubles, so 0x3FF0000000000000 gives 1.0 and no
    // numeric conversion takes place.
    return point{std::bit_cast<double>(x_bits), std::bit_cast<double>(y_bits)};
}

// NaN in both coordinates is the unset marker that is_nan and to_json test for.
void point::invalidate() noexcept {
    x = std::numeric_limits<double>::quiet_NaN();
    y = std::numeric_limits<double>::quiet_NaN();
}

// A single NaN coordinate is enough to make the point invalid.
bool point::is_nan() const noexcept { return std::isnan(x) || std::isnan(y); }

bool point::is_valid() const noexcept { return !is_nan(); }

nlohmann::json point::to_json() const {
    // Unset points serialise as nulls, which is_valid_point_json accepts only when numbers_only is
    // false.
    if (is_nan()) {
        return nlohmann::json{{"x", nullptr}, {"y", nullptr}};
    }
    return nlohmann::json{{"x", x}, {"y", y}};
}

namespace {

// The member, when the value is an object that has it.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
    // Non-objects and missing names both yield nullptr, so callers test one pointer instead of
    // checking the value's type.
    if (!value.is_object()) {
        return nullptr;
    }
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

} // namespace

// Both members must exist. With numbers_only false a null also passes, which matches what to_json
// writes for an unset point.
bool is_valid_point_json(const nlohmann::json& value, bool numbers_only) {
    const auto* x = member(value, "x");
    const auto* y = member(value, "y");
    if (x == nullptr || y == nullptr) {
        return false;
    }
    if (numbers_only) {
        return x->is_number() && y->is_number();
    }
    return (x->is_number() || x->is_null()) && (y->is_number() || y->is_null());
}

bool is_valid_points_json(const nlohmann::json& value) {
    // A set holds one to three points, each with a numeric x and y; nulls are rejected here.
    if (!value.is_array() || value.empty() || value.size() > 3) {
        return false;
    }
    for (const auto& element : value) {
        if (!is_valid_point_json(element, true)) {
            return false;
        }
    }
    return true;
}

point point_from_json(const nlohmann::json& value) {
    const auto* x = member(value, "x");
    const auto* y = member(value, "y");
    // Any missing or non-numeric coordinate gives a default-constructed point, never a partial
    // one.
    if (x != nullptr && y != nullptr && x->is_number() && y->is_number()) {
        return point{x->get<double>(), y->get<double>()};
    }
    return point{};
}

nlohmann::json points_to_json(const points& set) {
    nlohmann::json out = nlohmann::json::array();
    // Every point is written, unset ones as nulls, so each keeps its position.
    for (const auto& p : set) {
        out.push_back(p.to_json());
    }
    return out;
}

nlohmann::json user_calibration_to_json(const points& set, unit source, unit target, bool silent) {
    // The results go into a separate set, so a failure part-way through leaves nothing
    // half-converted in the output.
    points converted;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (!convert_point(converted[i], set[i], source, target, silent)) {
            if (!silent) {
                OSTREL_WARN("unable to convert: passing on unconverted values");
            }
            // On the first failure the whole input goes out with the source unit, so the values
            // and the unit always agree.
            return nlohmann::json{{"points", points_to_json(set)}, {"unit", unit_to_string(source)}};
        }
    }
    return nlohmann::json{{"points", points_to_json(converted)}, {"unit", unit_to_string(target)}};
}

bool points_from_bytes(const std::vector<std::uint8_t>& bytes, points& set) {
    // The size is checked before any read, so word never reads past the vector.
    if (bytes.size() != points_block_size) {
        OSTREL_WARN("invalid data size({}) for points. Expected exactly {}", bytes.size(), points_block_size);
        return false;
    }
    // Assembles 8 bytes in little-endian order: the byte at offset is the lowest.
    auto word = [&bytes](std::size_t offset) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            w |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
        }
        return w;
    };
    for (std::size_t i = 0; i < set.size(); ++i) {
        // Point i takes 16 bytes with x first, so point 1 reads x from bytes 16-23 and y from
        // bytes 24-31.
        set[i] = point::from_words(word(16 * i), word(16 * i + 8));
    }
    return true;
}

// ---- channel types ---------------------------------------------------------

namespace {

struct channel_type_info {
    // The defaults make every code not set below read as unknown, with unit unknown.
    const char* long_name{"unknown"};
    const char* short_name{"unknown"};
    unit native{unit::unknown};
};

// Covers codes 0 .. 265; 265 is the highest code set below.
constexpr std::size_t channel_type_count = 266;

// Built in a constexpr function, so the whole table is fixed at compile time. Gaps such as 30, 31
// and 75-79 keep the defaults.
constexpr std::array<channel_type_info, channel_type_count> make_channel_type_table() {
    std::array<channel_type_info, channel_type_count> t{};
    auto set = [&t](std::size_t code, const char* long_name, const char* short_name, unit native) {
        t[code] = channel_type_info{long_name, short_name, native};
    };
    // Uses one name for both the long and the short field.
    auto same = [&set](std::size_t code, const char* name, unit native) { set(code, name, name, native); };
    using enum unit;
    set(0, "MCP980x I2C Temperature sensor", "Temperature sensor", celsius);
    set(1, "LM75 I2C Temperature sensor", "Temperature sensor", celsius);
    set(2, "LM92 I2C Temperature sensor", "Temperature sensor", unknown);
    set(3, "Sensirion SHT1x/7x Temperature", "Temperature", celsius);
    set(4, "Sensirion SHT1x/7x Relative Humidity", "Relative Humidity", relative_humidity);
    set(5, "TSL2561 Channel 0 (IR+Visible)", "IR+Visible", raw);
    set(6, "TSL2561 Channel 1 (IR only)", "IR only", raw);
    set(7, "BS02 Temperature", "Temperature", celsius);
    set(8, "BS02 Relative Humidity", "Relative Humidity", relative_humidity);
    set(9, "TSL2561 Channel 0 (IR+Visible) 16X gain", "IR+Visible 16X gain", raw);
    set(10, "TSL2561 Channel 1 (IR only) 16X gain", "IR only 16X gain", raw);
    set(11, "TSL2568 Channel 0 (IR+Visible)", "IR+Visible", raw);
    set(12, "TSL2568 Channel 0 (IR+Visible) 16X gain", "IR+Visible 16X gain", raw);
    set(13, "TSL2568 Channel 1 (IR only)", "IR only", raw);
    set(14, "TSL2568 Channel 1 (IR only)", "IR only", raw);
    set(15, "SE95 I2C Temperature sensor", "Temperature sensor", celsius);
    set(16, "D6F-V03A1 Air speed sensor", "Air speed sensor", meter_per_second);
    set(17, "ADT7410 I2C Temperature sensor", "Temperature sensor", celsius);
    set(18, "PT100 Temperature sensor", "Temperature sensor", celsius);
    set(19, "MLX90615 Ambient temperature", "Ambient temperature", celsius);
    set(20, "MLX90614 Object temperature", "Object temperature", celsius);
    set(21, "MS5611 Pressure", "Pressure", pascal);
    set(22, "MS5611 Temperature", "Temperature", celsius);
    same(23, "CC2 Relative Humidity", relative_humidity);
    same(24, "CC2 Temperature", celsius);
    set(25, "SHT31 Relative Humidity", "Relative Humidity", relative_humidity);
    set(26, "SHT35 Relative Humidity", "Relative Humidity", relative_humidity);
    set(27, "SHT35 Temperature", "Temperature", celsius);
    same(28, "Thermocouple hot junction temperature", celsius);
    same(29, "Thermocouple cold junction temperature", celsius);
    same(32, "SHT31 Temperature", celsius);
    // The same eight names fill codes 33-40 and codes 56-63.
    const char* thermocouples[] = {"Type-K Thermocouple", "Type-J Thermocouple", "Type-N Thermocouple",
                                   "Type-E Thermocouple", "Type-T Thermocouple", "Type-B Thermocouple",
                                   "Type-S Thermocouple", "Type-R Thermocouple"};
    for (std::size_t i = 0; i < 8; ++i) {
        same(33 + i, thermocouples[i], celsius);
        same(56 + i, thermocouples[i], celsius);
    }
    set(41, "Ambient light", "ALS", lux);
    set(42, "VEML6075 UVA", "UVA", microwatt_per_square_centimeter);
    set(43, "VEML6075 UVB", "UVB", microwatt_per_square_centimeter);
    set(44, "VEML6075 UVCOMP1", "UVCOMP1", arbitrary_unit);
    set(45, "VEML6075 UVCOMP2", "UVCOMP2", arbitrary_unit);
    set(46, "VEML6030 ALS", "ALS", lux);
    set(47, "VEML6030 WHITE", "WHITE", arbitrary_unit);
    same(48, "Bus voltage", volt);
    same(49, "Shunt voltage", volt);
    same(50, "Power", watt);
    same(51, "Current", ampere);
    set(52, "3-Wire PT100 Temperature sensor", "3-Wire Temperature sensor", celsius);
    set(53, "2-Wire PT100 Temperature sensor", "2-Wire Temperature sensor", celsius);
    set(54, "3-Wire PT1000 Temperature sensor", "3-Wire Temperature sensor", celsius);
    // Shares its name with code 29.
    same(55, "Thermocouple cold junction temperature", celsius);
    same(64, "CO2 GAS PPM", ppm);
    set(65, "CCS811 TVOC PPB", "TVOC PPB", ppb);
    set(66, "CCS811 eCO2 PPM", "eCO2 PPM", ppm);
    same(67, "Red light intensity", arbitrary_unit);
    same(68, "Green light intensity", arbitrary_unit);
    same(69, "Blue light intensity", arbitrary_unit);
    same(70, "IR light intensity", arbitrary_unit);
    set(71, "SCD30 CO2 GAS PPM", "CO2 GAS PPM", ppm);
    set(72, "SCD30 Temperature", "Temperature", celsius);
    set(73, "SCD30 Relative Humidity", "Relative Humidity", relative_humidity);
    set(74, "SCD30 CO2 GAS PPM", "CO2 GAS PPM", ppm);
    same(80, "Mass Concentration PM1.0", microgram_per_cubic_meter);
    same(81, "Mass Concentration PM2.5", microgram_per_cubic_meter);
    same(82, "Mass Concentration PM4.0", microgram_per_cubic_meter);
    same(83, "Mass Concentration PM10", microgram_per_cubic_meter);
    same(84, "Number Concentration PM0.5", particles_per_cubic_centimeter);
    same(85, "Number Concentration PM1.0", particles_per_cubic_centimeter);
    same(86, "Number Concentration PM2.5", particles_per_cubic_centimeter);
    same(87, "Number Concentration PM4.0", particles_per_cubic_centimeter);
    same(88, "Number Concentration PM10", particles_per_cubic_centimeter);
    same(89, "Typical Particle Size", micrometer);
    same(90, "CO2 GAS PPM (filtered)", percent);
    same(91, "CO2 GAS PPM (instant)", percent);
    same(106, "CO2 concentration", percent);
    same(107, "CO2 concentration (raw)", percent);
    same(108, "Pressure factor", arbitrary_unit);
    same(109, "Temperature factor", arbitrary_unit);
    same(110, "Humidity factor", arbitrary_unit);
    same(128, "Microcontroller ADC channel 0", celsius);
    same(129, "Microcontroller ADC channel 1", celsius);
    same(130, "Microcontroller ADC channel 2", celsius);
    same(131, "Microcontroller ADC channel 3", celsius);
    same(132, "Microcontroller ADC channel 4", celsius);
    same(133, "Microcontroller ADC channel 5", celsius);
    set(144, "MPX4115 Absolute air pressure sensor", "Absolute air pressure sensor", kilopascal);
    same(145, "Ratiometric volts from ADC", volt);
    same(146, "Inverted ratiometric volts from ADC", volt);
    set(147, "MP3H6115A Absolute air pressure sensor", "Absolute air pressure sensor", kilopascal);
    set(148, "MPXV7002 Differential air pressure sensor", "Differential air pressure sensor", kilopascal);
    set(149, "MLH150-A Pressure sensor", "Pressure sensor", psi);
    same(160, "Tachometer", hertz);
    same(161, "Differential pressure", pascal);
    same(162, "Differential temperature", celsius);
    same(176, "Internal Temperature", celsius);
    same(177, "Internal Relative Humidity", relative_humidity);
    same(178, "External Temperature", celsius);
    same(179, "External Relative Humidity", relative_humidity);
    same(184, "Temperature", celsius);
    same(188, "Relative humidity", relative_humidity);
    same(189, "Temperature", celsius);
    same(190, "Atmospheric pressure", pascal);
    same(191, "Temperature", celsius);
    same(253, "Ticker", unknown);
    same(254, "Math", unknown);
    same(255, "Unused/unconfigured", unknown);
    same(256, "Dew point", celsius);
    same(257, "Humidex", celsius);
    same(258, "Heat index", celsius);
    set(259, "TSL2561 Lux", "Lux", lux);
    set(260, "TSL2568 Lux", "Lux", lux);
    set(261, "SHT75 Compensated RH", "Compensated RH", relative_humidity);
    same(262, "Altitude", meter);
    same(263, "Hex color", hex_color);
    same(264, "Internal dew point", celsius);
    same(265, "External dew point", celsius);
    return t;
}

constexpr auto channel_type_table = make_channel_type_table();

const channel_type_info& info_of(channel_type type) {
    // One shared default entry for codes past the table.
    static constexpr channel_type_info none{};
    // Codes of 266 or more get that default, so lookups stay inside the array.
    return type < channel_type_count ? channel_type_table[type] : none;
}

} // namespace

unit sensor_default_unit(channel_type type) noexcept { return info_of(type).native; }

// Returns the long name: code 18 gives "PT100 Temperature sensor".
std::string chip_name(channel_type type) { return info_of(type).long_name; }

namespace api_v1 {
// Returns the short name: code 18 gives "Temperature sensor", and so do codes 0 and 1.
std::string channel_type_name(channel_type type) { return info_of(type).short_name; }
} // namespace api_v1

// ---- identification constants ------------------------------------------------

const std::vector<std::string> placeholder_serial_list = [] {
    // Placeholder serials. This list is defined before placeholder_serials because that set copies
    // it during initialisation, and definitions in one file initialise in order.
    std::vector<std::string> list;
    list.reserve(3);
    list.emplace_back("000001");
    list.emplace_back("UNDEF");
    list.emplace_back("REDEF");
    return list;
}();

// The same strings in a set, for lookup by value.
const std::set<std::string> placeholder_serials(placeholder_serial_list.begin(), placeholder_serial_list.end());

namespace usb {
const std::vector<std::uint16_t> vendor_ids{0x289B, 0x1781};
// Four uppercase hex digits per id, so 0x1781 becomes "1781". Defined after vendor_ids because it
// reads that vector during initialisation.
const std::vector<std::string> vendor_id_strings = [] {
    std::vector<std::string> texts;
    texts.reserve(vendor_ids.size());
    for (const auto id : vendor_ids) {
        texts.push_back(fmt::format("{:04X}", id));
    }
    return texts;
}();
} // namespace usb

} // namespace ostrel::protocol
