/*
 * Describes measurement units and converts values between them. A constexpr table indexed by each
 * unit's code gives its category, display symbol and optional ASCII form. unit_to_string and
 * unit_category_of read that table, and any code it does not set reads back as category unknown
 * with symbol "?". unit_from_string maps free text to a unit, narrowing its search by an expected
 * category. convert_value checks that both units share a known category and dispatches to a
 * per-category converter. Those converters run inside convert_in_category, and several go through
 * a base unit with one step per unit.
 */
#include <array>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/protocol/unit_conversion.hpp"

namespace ostrel::protocol {

namespace {

// One row of unit_table. A default-constructed row is what every unit code not set in
// make_unit_table carries.
struct unit_info {
    unit_category category{unit_category::unknown};
    // Shown for codes that have no row, e.g. hex_color, which make_unit_table never sets.
    const char* symbol{"?"};
    const char* ascii{nullptr}; // ASCII form where it differs from the symbol
};

// Built at compile time. All 256 rows start as unknown/"?", and each set() overwrites the row at
// the unit's code, so a later set for the same code would win.
constexpr std::array<unit_info, 256> make_unit_table() {
    std::array<unit_info, 256> table{};
    auto set = [&table](unit u, unit_category c, const char* symbol, const char* ascii = nullptr) {
        // code_of(u) is the row index, so it must be below 256.
        table[code_of(u)] = unit_info{c, symbol, ascii};
    };
    using enum unit;
    using cat = unit_category;
    set(raw, cat::unknown, "(raw)");
    set(celsius, cat::temperature, "\u00B0C", "degC");
    set(fahrenheit, cat::temperature, "\u00B0F", "degF");
    set(kelvin, cat::temperature, "K");
    set(relative_humidity, cat::relative_humidity, "%RH");
    set(pascal, cat::pressure, "Pa");
    set(kilopascal, cat::pressure, "kPa");
    set(hectopascal, cat::pressure, "hPa");
    set(bar, cat::pressure, "bar");
    set(technical_atmosphere, cat::pressure, "at");
    set(atmosphere, cat::pressure, "atm");
    set(torr, cat::pressure, "Torr");
    set(psi, cat::pressure, "psi");
    set(inch_of_mercury, cat::pressure, "inHg");
    set(percent, cat::concentration, "%");
    set(ppm, cat::concentration, "ppm");
    set(ppb, cat::concentration, "ppb");
    set(microgram_per_cubic_meter, cat::concentration, "\u03BCg/m\u00B3", "ug/m^3");
    set(particles_per_cubic_centimeter, cat::concentration, "#/cm\u00B3", "#/cm^3");
    set(volt, cat::voltage, "V");
    set(millivolt, cat::voltage, "mV");
    set(ampere, cat::current, "A");
    set(milliampere, cat::current, "mA");
    set(kilowatt, cat::power, "kW");
    set(watt, cat::power, "W");
    set(milliwatt, cat::power, "mW");
    set(lux, cat::light_intensity, "lx");
    set(microwatt_per_square_centimeter, cat::light_intensity, "\u03BCW/cm\u00B2", "uW/cm^2");
    set(meter_per_second, cat::unknown, "m/sec");
    set(millihertz, cat::frequency, "mHz");
    set(hertz, cat::frequency, "Hz");
    set(kilohertz, cat::frequency, "kHz");
    set(megahertz, cat::frequency, "MHz");
    set(rpm, cat::frequency, "rpm");
    set(meter, cat::length, "m");
    set(decimeter, cat::length, "dm");
    set(centimeter, cat::length, "cm");
    set(millimeter, cat::length, "mm");
    set(micrometer, cat::length, "\u03BCm", "um");
    set(mil, cat::length, "mil");
    set(inch, cat::length, "in");
    set(foot, cat::length, "ft");
    set(yard, cat::length, "yd");
    set(arbitrary_unit, cat::unknown, "arb.unit");
    return table;
}

constexpr auto unit_table = make_unit_table();

// One unit and the lowered texts that name it inside a group. Texts are compared exactly, with no
// trimming.
struct accepted {
    unit code;
    std::initializer_list<std::string_view> texts;
};

using group = std::initializer_list<accepted>;

// Accepted texts per category group, compared against the lowered text, in table order.
const group pressure_group{
    {unit::pascal, {"pa", "pascal"}},
    {unit::kilopascal, {"kpa", "kilopascal"}},
    {unit::hectopascal, {"hpa", "hectopascal"}},
    {unit::bar, {"bar"}},
    {unit::technical_atmosphere, {"at"}},
    {unit::atmosphere, {"atm", "atmosphere"}},
    {unit::torr, {"torr"}},
    {unit::psi, {"psi"}},
    {unit::inch_of_mercury, {"inhg", "in hg"}},
};
const group voltage_group{
    {unit::volt, {"v", "volt", "volts"}},
    {unit::millivolt, {"mv", "millivolt", "millivolts"}},
};
const group current_group{
    {unit::ampere, {"a", "amp", "amps"}},
    {unit::milliampere, {"ma", "milliamp", "milliamps"}},
};
const group power_group{
    {unit::kilowatt, {"kw", "kilowatt", "kilowatts"}},
    {unit::watt, {"w", "watt", "watts"}},
    {unit::milliwatt, {"mw", "milliwatt", "milliwatts"}},
};
const group length_group{
    {unit::meter, {"m", "meter", "meters"}},
    {unit::decimeter, {"dm", "decimeter", "decimeters"}},
    {unit::centimeter, {"cm", "centimeter", "centimeters"}},
    {unit::millimeter, {"mm", "millimeter", "millimeters"}},
    {unit::micrometer, {"\u03BCm", "um", "micrometer", "micrometers"}},
    {unit::mil, {"mil"}},
    {unit::inch, {"in", "inch", "inches"}},
    {unit::foot, {"ft", "feet", "foot"}},
    {unit::yard, {"yd", "yard", "yards"}},
};
const group concentration_group{
    {unit::percent, {"%", "percent"}},
    {unit::ppm, {"ppm"}},
    {unit::ppb, {"ppb"}},
    {unit::microgram_per_cubic_meter, {"\u03BCg/m\u00B3", "ug/m^3"}},
    {unit::particles_per_cubic_centimeter, {"#/cm\u00B3", "#/cm^3"}},
};
// Texts are lower case because only the lowered input is compared: "uW/cm2" arrives here as
// "uw/cm2".
const group light_group{
    {unit::lux, {"lx", "lux"}},
    {unit::microwatt_per_square_centimeter, {"\u03BCw/cm\u00B2", "uw/cm^2", "uw/cm2"}},
};
// "%" is also percent's text. With an unknown expected category, concentration_group is searched
// first, so "%" alone gives relative_humidity only when relative_humidity is expected.
const group humidity_group{
    {unit::relative_humidity, {"%", "rh", "%rh", "relative humidity"}},
};

// Scans entries in group order, and each entry's texts in order. The first exact match writes out
// and stops; out is left untouched when nothing matches.
bool match_group(const group& g, std::string_view lowered, unit& out) {
    for (const auto& entry : g) {
        for (const auto text : entry.texts) {
            if (text == lowered) {
                out = entry.code;
                return true;
            }
        }
    }
    return false;
}

// Exact, case-sensitive comparison. Callers pass either the original or the lowered text, and each
// option list is written for that choice.
bool is_any_of(std::string_view text, std::initializer_list<std::string_view> options) {
    for (const auto option : options) {
        if (option == text) {
            return true;
        }
    }
    return false;
}

// Both spellings map to unit::sensor_default in unit_from_string, checked only after the
// category's own texts have failed.
bool is_default_text(std::string_view lowered) { return lowered == "sensor_default" || lowered == "default"; }

// Works on the original text, not the lowered one, because "mHz" and "MHz" differ only by case and
// lowering would merge millihertz with megahertz. Only the listed case variants are accepted:
// "Mhz" is megahertz, while "mHZ" falls to the three-letter rule and is millihertz.
bool match_frequency(std::string_view text, unit& out) {
    // Three-letter rule: the first two characters are "mH" or "mh" and the third is 'z' or 'Z'.
    // "MHZ" fails on its first character and reaches the megahertz list.
    if (text == "millihz" || text == "MILLIHZ" ||
        (text.size() == 3 && (text.substr(0, 2) == "mH" || text.substr(0, 2) == "mh") &&
         (text[2] == 'z' || text[2] == 'Z'))) {
        out = unit::millihertz;
    } else if (is_any_of(text, {"Hz", "hz", "HZ", "hZ", "hertz", "HERTZ"})) {
        out = unit::hertz;
    } else if (is_any_of(text, {"kHz", "khz", "KHZ", "kHZ", "Khz", "kilohertz", "KILOHERTZ"})) {
        out = unit::kilohertz;
    } else if (is_any_of(text, {"MHz", "MHZ", "Mhz", "megahertz", "MEGAHERTZ"})) {
        out = unit::megahertz;
    } else if (is_any_of(text, {"Rpm", "rpm", "RPM", "rPM", "RpM"})) {
        out = unit::rpm;
    } else {
        return false;
    }
    return true;
}

// Gets the lowered text, so "C", "Celsius" and "K" match as well as their lower-case forms.
bool match_temperature(std::string_view lowered, unit& out) {
    if (is_any_of(lowered, {"c", "\u00B0c", "celsius"})) {
        out = unit::celsius;
    } else if (is_any_of(lowered, {"fahrenheit", "f", "\u00B0f"})) {
        out = unit::fahrenheit;
    } else if (is_any_of(lowered, {"kelvin", "k"})) {
        out = unit::kelvin;
    } else {
        return false;
    }
    return true;
}

// Only categories searched by match_group have a group. Temperature, frequency and unknown get
// nullptr.
const group* group_of(unit_category c) {
    switch (c) {
    case unit_category::pressure: return &pressure_group;
    case unit_category::voltage: return &voltage_group;
    case unit_category::current: return &current_group;
    case unit_category::power: return &power_group;
    case unit_category::length: return &length_group;
    case unit_category::concentration: return &concentration_group;
    case unit_category::light_intensity: return &light_group;
    case unit_category::relative_humidity: return &humidity_group;
    default: return nullptr;
    }
}

} // namespace

// Codes without a row report unknown. raw, meter_per_second and arbitrary_unit do have rows, but
// their category is unknown too, so convert_value refuses them.
unit_category unit_category_of(unit u) noexcept { return unit_table[code_of(u)].category; }

// ascii picks the ASCII form where one exists. short_form only matters for celsius, fahrenheit and
// relative_humidity.
std::string unit_to_string(unit u, bool ascii, bool short_form) {
    switch (u) {
    case unit::celsius:
    case unit::fahrenheit:
        if (!ascii) {
            return unit_table[code_of(u)].symbol;
        }
        // Example: (celsius, ascii, short) gives "C" and (celsius, ascii, long) gives "degC".
        // Without ascii the result is "°C" whatever short_form is.
        return short_form ? (u == unit::celsius ? "C" : "F") : unit_table[code_of(u)].ascii;
    // Ignores ascii, since both "%" and "%RH" are already ASCII.
    case unit::relative_humidity: return short_form ? "%" : "%RH";
    default: {
        const auto& info = unit_table[code_of(u)];
        // Rows without an ASCII form fall back to the symbol. Micrometer gives "um" with ascii and
        // "μm" without, while "Pa" is the same both ways.
        return (ascii && info.ascii != nullptr) ? info.ascii : info.symbol;
    }
    }
}

std::string category_to_string(unit_category category) {
    switch (category) {
    case unit_category::unknown: return "unknown";
    case unit_category::temperature: return "temperature";
    case unit_category::pressure: return "pressure";
    case unit_category::frequency: return "frequency";
    case unit_category::voltage: return "voltage";
    case unit_category::current: return "current";
    case unit_category::power: return "power";
    case unit_category::length: return "length";
    case unit_category::concentration: return "concentration";
    case unit_category::relative_humidity: return "relative_humidity";
    case unit_category::light_intensity: return "light_intensity";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from a raw byte.
    return "invalid_category";
}

// Serialized as the non-ASCII long symbol, e.g. "°C" for celsius.
nlohmann::json unit_to_json(unit u) { return unit_to_string(u, false, false); }

// Search rules by expected category. Frequency and temperature try only their own matcher and the
// default texts. The eight group categories try only their group and the default texts. Unknown
// tries frequency, then temperature, then every group in a fixed order, then the uncategorized
// texts. The first hit wins, so with unknown expected, "%" is percent and "m" is meter. Empty text
// is unknown for every category.
unit unit_from_string(unit_category expected, const std::string& text) {
    if (text.empty()) {
        return unit::unknown;
    }
    // Every matcher except match_frequency uses this lowered copy.
    const std::string lowered = common::string::to_lower(text);
    const auto c = expected;
    unit found = unit::unknown;

    // With frequency expected, the function never gets past this block. With unknown expected,
    // frequency text is tried before temperature and the groups.
    if (c == unit_category::frequency || c == unit_category::unknown) {
        if (match_frequency(text, found)) {
            return found;
        }
        // With unknown expected, "default" is settled here, before any other matcher runs.
        if (is_default_text(lowered)) {
            return unit::sensor_default;
        }
        if (c == unit_category::frequency) {
            return unit::unknown;
        }
    }
    if (c == unit_category::unknown || c == unit_category::temperature) {
        if (match_temperature(lowered, found)) {
            return found;
        }
        if (is_default_text(lowered)) {
            return unit::sensor_default;
        }
        if (c == unit_category::temperature) {
            return unit::unknown;
        }
    }
    // Rejects an expected category whose numeric value is above light_intensity's, such as one
    // cast from an out-of-range byte, before group_of is consulted.
    if (static_cast<std::uint8_t>(c) > static_cast<std::uint8_t>(unit_category::light_intensity)) {
        return unit::unknown;
    }
    if (c != unit_category::unknown) {
        const group* g = group_of(c);
        if (g != nullptr && match_group(*g, lowered, found)) {
            return found;
        }
        // A known category that missed its group still accepts the default texts. A nullptr group
        // skips straight to that check.
        return is_default_text(lowered) ? unit::sensor_default : unit::unknown;
    }
    // The fixed search order decides overlapping texts: concentration_group comes before
    // humidity_group, so "%" resolves to percent here.
    for (const group* g : {&pressure_group, &voltage_group, &current_group, &power_group, &length_group,
                           &concentration_group, &light_group, &humidity_group}) {
        if (match_group(*g, lowered, found)) {
            return found;
        }
    }
    // Texts for units that belong to no category. They are checked only after every group has
    // failed.
    if (lowered == "raw" || lowered == "(raw)") {
        return unit::raw;
    }
    if (is_any_of(lowered, {"m/sec", "meter/sec", "meters/sec"})) {
        return unit::meter_per_second;
    }
    if (lowered == "arb.unit" || lowered == "arbitrary") {
        return unit::arbitrary_unit;
    }
    // hex_color has no row in the unit table, so it prints as "?" and has category unknown.
    if (lowered == "hexcolor" || lowered == "hex") {
        return unit::hex_color;
    }
    if (is_default_text(lowered)) {
        return unit::sensor_default;
    }
    return unit::unknown;
}

// ---- conversion ------------------------------------------------------------

namespace {

// Pressure, frequency, length and concentration go through a base unit:
// first the source's step to the base, then the destination's step from it.
struct base_step {
    // to_base says how a value in this unit reaches the base unit, and from_base applies the
    // inverse. none leaves the value unchanged, which is how the base unit itself is marked.
    enum class op { none, multiply, divide } to_base{op::none};
    double factor{1.0};
};

double to_base(double v, base_step s) {
    switch (s.to_base) {
    case base_step::op::multiply: return v * s.factor;
    case base_step::op::divide: return v / s.factor;
    case base_step::op::none: break;
    }
    return v;
}

// Inverse of to_base: multiply becomes divide and divide becomes multiply. Applying to_base and
// then from_base with the same step returns the value, up to rounding.
double from_base(double v, base_step s) {
    switch (s.to_base) {
    case base_step::op::multiply: return v / s.factor;
    case base_step::op::divide: return v * s.factor;
    case base_step::op::none: break;
    }
    return v;
}

constexpr base_step none{};
// mul(f) means one of this unit is f base units. div(f) means f of this unit make one base unit.
constexpr base_step mul(double f) { return {base_step::op::multiply, f}; }
constexpr base_step div(double f) { return {base_step::op::divide, f}; }

// The base is pascal, marked by the default none. Example, 1.5 bar to kPa: 1.5*100000 = 150000 Pa,
// then 150000/1000 = 150 kPa.
base_step pressure_step(unit u) {
    switch (u) {
    case unit::kilopascal: return mul(1000);
    case unit::hectopascal: return mul(100);
    case unit::bar: return mul(100000);
    case unit::technical_atmosphere: return mul(98066.5);
    case unit::atmosphere: return mul(101325);
    case unit::torr: return mul(133.322);
    case unit::psi: return mul(6894.76);
    case unit::inch_of_mercury: return mul(3386.39);
    default: return none;
    }
}

// The base is hertz. Example: 120 rpm is 120/60 = 2 Hz, which is 2/1000 = 0.002 kHz.
base_step frequency_step(unit u) {
    switch (u) {
    case unit::millihertz: return div(1000);
    case unit::kilohertz: return mul(1000);
    case unit::megahertz: return mul(1000000);
    case unit::rpm: return div(60);
    default: return none;
    }
}

// The base is meter. Example: 12 inches is 12*0.0254 = 0.3048 m, which as feet is 0.3048/0.3048 =
// 1 ft.
base_step length_step(unit u) {
    switch (u) {
    case unit::decimeter: return div(10);
    case unit::centimeter: return div(100);
    case unit::millimeter: return div(1000);
    case unit::micrometer: return div(1000000);
    case unit::mil: return mul(0.0000254);
    case unit::inch: return mul(0.0254);
    case unit::foot: return mul(0.3048);
    case unit::yard: return mul(0.9144);
    default: return none;
    }
}

// The base is ppm. Example: 2 percent is 2*10000 = 20000 ppm, which as ppb is 20000*1000 =
// 20000000 ppb. Mass and count units are refused before this step is used.
base_step concentration_step(unit u) {
    switch (u) {
    case unit::ppb: return div(1000);
    case unit::percent: return mul(10000);
    default: return none;
    }
}

// The frame every per-category converter runs: both units must belong to the
// category; the same unit gives the value unchanged.
template <typename Compute>
bool convert_in_category(double& out, double value, unit from, unit to, bool silent, unit_category category,
                         const char* name, Compute&& compute) {
    // The category comes from unit_table, so a unit without a row always fails here.
    if (unit_category_of(from) != category) {
        if (!silent) {
            OSTREL_WARN("Invalid {} conversion: source unit {:02X} ({}) is not a {} unit", name, from,
                        unit_to_string(from), name);
        }
        return false;
    }
    if (unit_category_of(to) != category) {
        if (!silent) {
            OSTREL_WARN("Invalid {} conversion: destination unit {:02X} ({}) is not a {} unit", name, to,
                        unit_to_string(to), name);
        }
        return false;
    }
    // The same-unit pair returns before compute runs. That is why the per-category lambdas only
    // have to handle pairs of distinct units.
    if (from == to) {
        out = value;
        return true;
    }
    // compute writes the result, or returns false when it refuses the pair; in that case out is
    // left as it was.
    return compute(out);
}

template <typename StepOf>
bool convert_through_base(double& out, double value, unit from, unit to, bool silent, unit_category category,
                          const char* name, StepOf step_of) {
    // Every pair within the category converts through the base. No pair is refused once both units
    // pass the category check.
    return convert_in_category(out, value, from, to, silent, category, name, [&](double& result) {
        result = from_base(to_base(value, step_of(from)), step_of(to));
        return true;
    });
}

} // namespace

bool convert_temperature(double& out, double value, unit from, unit to, bool silent) {
    return convert_in_category(out, value, from, to, silent, unit_category::temperature, "temperature",
                               [&](double& result) {
                                   using enum unit;
                                   // from and to differ here, so each branch chooses between the
                                   // two remaining units. Example, 25 C: to fahrenheit 25*1.8+32 =
                                   // 77; to kelvin 25+273.15 = 298.15.
                                   if (from == celsius) {
                                       result = to == fahrenheit ? value * 1.8 + 32 : value + 273.15;
                                   } else if (from == fahrenheit) {
                                       // Example, 77 F: to celsius (77-32)/1.8 = 25; to kelvin
                                       // (77+459.67)/1.8 = 298.15.
                                       result = to == celsius ? (value - 32) / 1.8 : (value + 459.67) / 1.8;
                                   } else {
                                       // The source is kelvin: 298.15 K gives 25 C, or
                                       // 298.15*1.8-459.67 = 77 F.
                                       result = to == celsius ? value - 273.15 : value * 1.8 - 459.67;
                                   }
                                   return true;
                               });
}

bool convert_pressure(double& out, double value, unit from, unit to, bool silent) {
    return convert_through_base(out, value, from, to, silent, unit_category::pressure, "pressure", pressure_step);
}

bool convert_frequency(double& out, double value, unit from, unit to, bool silent) {
    return convert_through_base(out, value, from, to, silent, unit_category::frequency, "frequency", frequency_step);
}

bool convert_length(double& out, double value, unit from, unit to, bool silent) {
    return convert_through_base(out, value, from, to, silent, unit_category::length, "length", length_step);
}

bool convert_voltage(double& out, double value, unit from, unit to, bool silent) {
    return convert_in_category(out, value, from, to, silent, unit_category::voltage, "voltage", [&](double& r) {
        // Two units and a distinct pair, so from volt always means to millivolt. 1.2 V gives 1200
        // mV, and 1200 mV gives 1.2 V.
        r = from == unit::volt ? value * 1000 : value / 1000;
        return true;
    });
}

bool convert_current(double& out, double value, unit from, unit to, bool silent) {
    return convert_in_category(out, value, from, to, silent, unit_category::current, "current", [&](double& r) {
        // Same two-unit shape as voltage: 0.5 A gives 500 mA.
        r = from == unit::ampere ? value * 1000 : value / 1000;
        return true;
    });
}

bool convert_power(double& out, double value, unit from, unit to, bool silent) {
    return convert_in_category(out, value, from, to, silent, unit_category::power, "power", [&](double& r) {
        using enum unit;
        // Three units; each branch covers the two destinations left. Example: 2 kW gives 2000 W or
        // 2000000 mW, and 500 mW gives 0.5 W.
        if (from == watt) {
            r = to == milliwatt ? value * 1000 : value / 1000;
        } else if (from == kilowatt) {
            r = to == watt ? value * 1000 : value * 1000000;
        } else {
            r = to == watt ? value / 1000 : value / 1000000;
        }
        return true;
    });
}

bool convert_concentration(double& out, double value, unit from, unit to, bool silent) {
    return convert_in_category(
        out, value, from, to, silent, unit_category::concentration, "concentration", [&](double& r) {
            // Mass-per-volume and particle-count units share the category but have no factor to
            // ppm. Any distinct pair involving one of them is refused.
            auto is_mass_or_count = [](unit u) {
                return u == unit::microgram_per_cubic_meter || u == unit::particles_per_cubic_centimeter;
            };
            if (is_mass_or_count(from)) {
                if (!silent) {
                    OSTREL_WARN("Invalid concentration conversion: unknown source unit {} to destination unit {}", from,
                                to);
                }
                return false;
            }
            if (is_mass_or_count(to)) {
                if (!silent) {
                    OSTREL_WARN("Invalid concentration conversion: source unit {} to unknown destination unit {}", from,
                                to);
                }
                return false;
            }
            r = from_base(to_base(value, concentration_step(from)), concentration_step(to));
            return true;
        });
}

// The two units of this category measure different things. Only the same-unit case, handled by
// convert_in_category, succeeds.
bool convert_light_intensity(double& out, double value, unit from, unit to, bool silent) {
    return convert_in_category(out, value, from, to, silent, unit_category::light_intensity, "light intensity",
                               [&](double&) {
                                   if (!silent) {
                                       OSTREL_WARN("Light intensity conversion not supported between {} and {} "
                                                   "(different measurement types)",
                                                   unit_to_string(from), unit_to_string(to));
                                   }
                                   return false;
                               });
}

bool convert_relative_humidity(double& out, double value, unit from, unit to, bool silent) {
    // The category has one unit, so a valid pair is always the same unit.
    return convert_in_category(out, value, from, to, silent, unit_category::relative_humidity, "relative humidity",
                               [](double&) { return false; });
}

// Three gates come before dispatch: both categories are known, then both are equal. Units whose
// category is unknown always fail here, including raw, meter_per_second, arbitrary_unit and any
// unit without a row.
bool convert_value(double& out, double value, unit from, unit to, bool silent) {
    const auto source = unit_category_of(from);
    const auto destination = unit_category_of(to);
    if (source == unit_category::unknown) {
        if (!silent) {
            OSTREL_WARN("cannot convert from unknown unit source category({})", category_to_string(source));
        }
        return false;
    }
    if (destination == unit_category::unknown) {
        if (!silent) {
            OSTREL_WARN("cannot convert to unknown unit destination category({})", category_to_string(destination));
        }
        return false;
    }
    if (source != destination) {
        if (!silent) {
            OSTREL_WARN("source({}) and destination({}) categories are not matching", category_to_string(source),
                        category_to_string(destination));
        }
        return false;
    }
    // The chosen converter repeats the category check, which always passes at this point. It still
    // handles the same-unit and refused-pair cases.
    switch (source) {
    case unit_category::temperature: return convert_temperature(out, value, from, to, silent);
    case unit_category::pressure: return convert_pressure(out, value, from, to, silent);
    case unit_category::frequency: return convert_frequency(out, value, from, to, silent);
    case unit_category::voltage: return convert_voltage(out, value, from, to, silent);
    case unit_category::current: return convert_current(out, value, from, to, silent);
    case unit_category::power: return convert_power(out, value, from, to, silent);
    case unit_category::length: return convert_length(out, value, from, to, silent);
    case unit_category::concentration: return convert_concentration(out, value, from, to, silent);
    case unit_category::light_intensity: return convert_light_intensity(out, value, from, to, silent);
    case unit_category::relative_humidity: return convert_relative_humidity(out, value, from, to, silent);
    case unit_category::unknown: break;
    }
    // Reached for unknown, already rejected above, and for a category value outside the
    // enumerators.
    return false;
}

// Returns q itself whenever no conversion happens: a target of unknown or sensor_default, an error
// quantity, the same unit, or a failed conversion. A success builds a new quantity in the target
// unit, narrowing the double to float.
quantity convert_quantity(const quantity& q, unit target, bool silent) {
    if (target == unit::unknown || target == unit::sensor_default || q.type == quantity_type::error ||
        q.unit == target) {
        return q;
    }
    double converted = 0.0;
    if (convert_value(converted, quantity_value(q), q.unit, target, silent)) {
        return quantity::from_float(target, static_cast<float>(converted));
    }
    if (!silent) {
        OSTREL_WARN("failed to convert quantity({}) to unit({})", quantity_to_string(q), unit_to_string(target));
    }
    return q;
}

// Converts both coordinates with the same unit pair. out is written only when both succeed, so a
// failure on y leaves out untouched even though x converted.
bool convert_point(point& out, const point& in, unit from, unit to, bool silent) {
    if (in.is_nan()) {
        if (!silent) {
            OSTREL_TRACE("unable to convert invalid value");
        }
        return false;
    }
    double x = 0.0;
    if (!convert_value(x, in.x, from, to, silent)) {
        if (!silent) {
            OSTREL_TRACE("failed to convert point x({}) from unit {:02X} to {:02X}", in.x, from, to);
        }
        return false;
    }
    double y = 0.0;
    if (!convert_value(y, in.y, from, to, silent)) {
        if (!silent) {
            OSTREL_TRACE("failed to convert point y({}) from unit {:02X} to {:02X}", in.y, from, to);
        }
        return false;
    }
    out = point{x, y};
    return true;
}

} // namespace ostrel::protocol
