/*
 * Pins down the protocol catalogue: channel-type names and native units, serial-number
 * classification and its logging, product-name predicates, identification constants, and the four
 * product tables (channel definitions, channel names, channel types, SKUs) that share one key set.
 * Small tests run case tables through each free function and compare results, using a log capture
 * to assert either silence or exact log lines. The large catalogue test recounts every row and
 * cross-checks the tables against one another. Most of its expectations are hard counts, so any
 * edit to a table must update those numbers in the same change.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/definitions.hpp"
#include "ostrel/protocol/usb_ids.hpp"
#include "ostrel/protocol/utils.hpp"
#include "ostrel_test/log_capture.hpp"

namespace {

using namespace ostrel::protocol;
using api_v1::product_channel_names;
using api_v1::product_skus;

// Each code is checked through three lookups: the long chip name, the short api_v1 name and the
// default unit. Streaming the code after each check tags a failure with the offending type. Codes
// 30, 252, 266 and 65535 all report "unknown", so gaps inside the table and values past its end
// fall back to that name instead of failing.
TEST(ChannelTypes, NamesAndNativeUnits) {
    struct type_case {
        channel_type type;
        const char* long_name;
        const char* short_name;
        unit native;
    };
    const type_case cases[] = {
        {0, "MCP980x I2C Temperature sensor", "Temperature sensor", unit::celsius},
        {2, "LM92 I2C Temperature sensor", "Temperature sensor", unit::unknown},
        {14, "TSL2568 Channel 1 (IR only)", "IR only", unit::raw},
        {16, "D6F-V03A1 Air speed sensor", "Air speed sensor", unit::meter_per_second},
        {30, "unknown", "unknown", unit::unknown},
        {41, "Ambient light", "ALS", unit::lux},
        {42, "VEML6075 UVA", "UVA", unit::microwatt_per_square_centimeter},
        {54, "3-Wire PT1000 Temperature sensor", "3-Wire Temperature sensor", unit::celsius},
        {63, "Type-R Thermocouple", "Type-R Thermocouple", unit::celsius},
        {74, "SCD30 CO2 GAS PPM", "CO2 GAS PPM", unit::ppm},
        {89, "Typical Particle Size", "Typical Particle Size", unit::micrometer},
        {90, "CO2 GAS PPM (filtered)", "CO2 GAS PPM (filtered)", unit::percent},
        {149, "MLH150-A Pressure sensor", "Pressure sensor", unit::psi},
        {160, "Tachometer", "Tachometer", unit::hertz},
        {191, "Temperature", "Temperature", unit::celsius},
        {252, "unknown", "unknown", unit::unknown},
        {255, "Unused/unconfigured", "Unused/unconfigured", unit::unknown},
        {259, "TSL2561 Lux", "Lux", unit::lux},
        {262, "Altitude", "Altitude", unit::meter},
        {263, "Hex color", "Hex color", unit::hex_color},
        {265, "External dew point", "External dew point", unit::celsius},
        {266, "unknown", "unknown", unit::unknown},
        {65535, "unknown", "unknown", unit::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chip_name(c.type), c.long_name) << c.type;
        EXPECT_EQ(api_v1::channel_type_name(c.type), c.short_name) << c.type;
        EXPECT_EQ(sensor_default_unit(c.type), c.native) << c.type;
    }
    // 255 is the unused marker, and 266 and 65535 lie above the virtual range, so none of these
    // three count as virtual.
    for (const channel_type t : {255, 266, 65535}) {
        EXPECT_FALSE(is_virtual_channel_type(t));
    }
    // The virtual range is tested as 256 through 265 inclusive; 255 and 266 in the loop above are
    // its outer neighbours.
    for (channel_type t = 256; t <= 265; ++t) {
        EXPECT_TRUE(is_virtual_channel_type(t));
    }
}

// In these rows at most one of placeholder, numeric, prefixed and sim is true, and valid is true
// exactly when one of them is. Matching is exact and case-sensitive: "undef", a trailing space and
// lowercase "sim" all fail. "000001" counts as a placeholder, not as numeric, while "000002" is
// numeric. The prefixed form takes one letter of either case plus digits, so a lone letter or a
// two-letter prefix is rejected. A leading non-ASCII byte pair also makes a serial invalid.
TEST(Serials, Forms) {
    struct serial_case {
        std::string serial;
        bool placeholder, numeric, prefixed, sim, valid;
    };
    const serial_case cases[] = {
        {"000001", true, false, false, false, true},
        {"UNDEF", true, false, false, false, true},
        {"REDEF", true, false, false, false, true},
        {"undef", false, false, false, false, false},
        {"UNDEF ", false, false, false, false, false},
        {"000002", false, true, false, false, true},
        {"1234567", false, true, false, false, true},
        {"A123456", false, false, true, false, true},
        {"b1", false, false, true, false, true},
        {"B", false, false, false, false, false},
        {"AB12", false, false, false, false, false},
        {"SIM0001", false, false, false, true, true},
        {"sim0001", false, false, false, false, false},
        {"\xC3\xA9"
         "1234",
         false, false, false, false, false},
    };
    // The capture is opened before the loop so the emptiness check afterwards shows that none of
    // these in-length, non-empty serials produced a log line.
    ostrel_test::log_capture log;
    for (const auto& c : cases) {
        EXPECT_EQ(is_placeholder_serial(c.serial), c.placeholder) << c.serial;
        EXPECT_EQ(is_numeric_serial(c.serial), c.numeric) << c.serial;
        EXPECT_EQ(is_prefixed_serial(c.serial), c.prefixed) << c.serial;
        EXPECT_EQ(is_sim_serial(c.serial), c.sim) << c.serial;
        EXPECT_EQ(is_valid_serial(c.serial), c.valid) << c.serial;
    }
    // An eighth character pushes a sim serial past the length limit. This rejection logs nothing,
    // unlike the numeric and prefixed length failures below.
    EXPECT_FALSE(is_sim_serial("SIM00012"));
    EXPECT_TRUE(log.entries().empty());

    EXPECT_FALSE(is_valid_serial(""));
    // One call on the empty string yields two identical info entries, so the expected vector keeps
    // both. A change to how is_valid_serial reaches its checks would change this count.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"info|serial is empty", "info|serial is empty"}));
    // Cleared so the next expectation sees only the two length messages.
    log.clear();
    // Seven characters is the maximum for both forms. Each eight-character serial logs one
    // too-long message that names the limit 7.
    EXPECT_FALSE(is_numeric_serial("12345678"));
    EXPECT_FALSE(is_prefixed_serial("A1234567"));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "info|serial(12345678) is too long. Maximum size is (7)",
                                 "info|serial(A1234567) is too long. Maximum size is (7)",
                             }));
    // raw() keeps the decorated record, and its first entry must carry a location marker into the
    // utils implementation, while entries() gives the bare level|message form.
    EXPECT_NE(log.raw().at(0).find("[LOC] src/sensors/protocol/src/utils.cpp#L"), std::string::npos);
}

// Prefix and suffix predicates compare exactly: a lowercase prefix or a trailing space after the
// suffix makes them false.
TEST(Products, Predicates) {
    EXPECT_TRUE(is_vcp_product("VCP-ZEL580t-CAL"));
    EXPECT_FALSE(is_vcp_product("vcp-ZEL580t"));
    EXPECT_TRUE(is_calibrated_product("USB-ZEL210-CAL"));
    EXPECT_FALSE(is_calibrated_product("USB-ZEL210-CAL "));

    struct co2_case {
        const char* product;
        bool zel470, zel580;
        const char* version;
    };
    // The rows show the version string depends on the whole name, not just the model number. One
    // designation reports "300" only under the VCP prefix, a suffixed "pt" variant reports no
    // version although it starts like a versioned model, and a lowercase prefix yields nothing.
    const co2_case cases[] = {
        {"USB-ZEL470", true, false, "100"},      {"VCP-ZEL470", true, false, "100"},
        {"USB-ZEL580", false, true, "200"},      {"VCP-ZEL580t-CAL", false, true, "200"},
        {"USB-ZEL580-CAL", false, true, "200"},  {"USB-ZEL580pt", false, false, ""},
        {"VCP-ZEL580pt", false, false, ""},      {"VCP-ZEL690", false, false, "300"},
        {"VCP-ZEL690-CAL", false, false, "300"}, {"USB-ZEL690", false, false, ""},
        {"USB-ZEL690-CAL", false, false, ""},    {"usb-ZEL470", false, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_zel470_product(c.product), c.zel470) << c.product;
        EXPECT_EQ(is_zel580_product(c.product), c.zel580) << c.product;
        EXPECT_EQ(zel_version(c.product), c.version) << c.product;
        // Across these rows, kz support for channel type 91 matches the zel580 flag exactly, while
        // type 90 is refused for every listed product.
        EXPECT_EQ(has_kz_support(c.product, 91), c.zel580) << c.product;
        EXPECT_FALSE(has_kz_support(c.product, 90)) << c.product;
    }
    // These types refuse user calibration even when the first argument is true. Type 32 below
    // shows that for an ordinary type the flag alone decides.
    for (const channel_type t : {90, 91, 256, 265}) {
        EXPECT_FALSE(supports_user_calibration(true, t)) << t;
    }
    EXPECT_TRUE(supports_user_calibration(true, 32));
    EXPECT_FALSE(supports_user_calibration(false, 32));

    // Only the exact mixed-case spelling is rewritten to manufacturer_text. The all-caps and
    // trailing-space forms come back unchanged, so the match is exact and case-sensitive.
    EXPECT_EQ(normalize_manufacturer("Ostrel Technologies inc."), "Ostrel technologies inc.");
    EXPECT_EQ(normalize_manufacturer("OSTREL TECHNOLOGIES INC."), "OSTREL TECHNOLOGIES INC.");
    EXPECT_EQ(normalize_manufacturer("Ostrel Technologies inc. "), "Ostrel Technologies inc. ");
    EXPECT_EQ(std::string(manufacturer_text), "Ostrel technologies inc.");
}

// placeholder_serial_list keeps declaration order, while placeholder_serials iterates in sorted
// order ("REDEF" before "UNDEF"). The vendor ID integers and their hex strings are parallel lists
// in the same order.
TEST(IdentificationConstants, Contents) {
    EXPECT_EQ(placeholder_serial_list, (std::vector<std::string>{"000001", "UNDEF", "REDEF"}));
    EXPECT_EQ(std::vector<std::string>(placeholder_serials.begin(), placeholder_serials.end()),
              (std::vector<std::string>{"000001", "REDEF", "UNDEF"}));
    EXPECT_EQ(usb::vendor_ids, (std::vector<std::uint16_t>{0x289B, 0x1781}));
    EXPECT_EQ(usb::vendor_id_strings, (std::vector<std::string>{"289B", "1781"}));
}

// ---- the catalogue as a whole ------------------------------------------------

// The designation of a product name: without "USB-"/"VCP-" and "-CAL".
std::string designation_of(const std::string& name, std::string& variant) {
    // Works on a copy. variant reports the interface prefix found, or "bare" when there is none,
    // and gains "-CAL" only for prefixed names.
    std::string rest = name;
    variant.clear();
    for (const char* prefix : {"USB-", "VCP-"}) {
        if (rest.rfind(prefix, 0) == 0) {
            // std::string(prefix, 3) copies the first three characters, so "USB-" gives "USB"
            // while substr(4) drops all four.
            variant = std::string(prefix, 3);
            rest = rest.substr(4);
        }
    }
    // Unprefixed names come back whole, so a bare name ending in "-CAL" keeps that suffix in its
    // designation.
    if (variant.empty()) {
        variant = "bare";
        return rest;
    }
    // The size > 4 test keeps a remainder that is only "-CAL" from shrinking to empty. Example:
    // "USB-X-CAL" leaves rest "X-CAL" of size 5, giving designation "X" and variant "USB-CAL".
    if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, "-CAL") == 0) {
        variant += "-CAL";
        rest.resize(rest.size() - 4);
    }
    return rest;
}

// Collects the keys of any string-keyed map into a sorted set, so tables with different value
// types can be compared by key alone.
template <typename Map>
std::set<std::string> keys_of(const Map& map) {
    std::set<std::string> keys;
    for (const auto& [key, value] : map) {
        keys.insert(key);
    }
    return keys;
}

// Cross-checks the four catalogue tables together: shared keys, per-row structure, global counts,
// variant consistency, SKU sharing, channel-type rows, some individual rows and exact key
// matching.
TEST(Catalogue, EveryStatedInvariantHolds) {
    const auto& definitions = product_channel_definitions;
    const auto& names = product_channel_names;
    const auto& types = product_channel_types;
    const auto& skus = product_skus;

    // Same 193 keys everywhere.
    ASSERT_EQ(definitions.size(), 193u);
    const auto keys = keys_of(definitions);
    EXPECT_EQ(keys_of(names), keys);
    EXPECT_EQ(keys_of(types), keys);
    EXPECT_EQ(keys_of(skus), keys);

    // List lengths and alignment of names with definitions.
    std::map<std::size_t, int> rows_by_length;
    std::size_t records = 0;
    std::set<std::string> distinct_names;
    std::map<std::string, int> products_with_name;
    std::set<std::vector<std::string>> distinct_name_lists;
    std::set<std::vector<channel_definition>> distinct_definition_lists;
    // The position of each name in this list is the order computed channels must keep within a
    // row.
    const std::vector<std::string> computed{"dew_point", "humidex",  "heat_index",
                                            "lux",       "altitude", "internal_dew_point"};
    for (const auto& key : keys) {
        const auto& defs = definitions.at(key);
        const auto& row = names.at(key);
        // ASSERT because the loop below indexes definitions and names in parallel and would run
        // off the shorter list.
        ASSERT_EQ(defs.size(), row.size()) << key;
        ++rows_by_length[row.size()];
        records += defs.size();
        distinct_name_lists.insert(row);
        distinct_definition_lists.insert(defs);
        std::set<std::string> in_row;
        std::set<std::string> descriptions;
        // Starting at -1 lets the first computed name, whose rank is 0 or more, pass the strictly
        // increasing check.
        int last_computed_rank = -1;
        bool seen_computed = false;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto& name = row[i];
            // Element 5 of a definition must equal its own index in the row, so reordering a row
            // also means renumbering this field.
            EXPECT_EQ(std::get<5>(defs[i]), i) << key;
            // insert(...).second is false on a duplicate, so a channel name or a description
            // repeated within one product fails here.
            EXPECT_TRUE(in_row.insert(name).second) << key << " repeats " << name;
            EXPECT_TRUE(descriptions.insert(std::get<0>(defs[i])).second) << key;
            // Names are 2 to 27 characters drawn from lowercase letters, digits, '_', '.' and '+',
            // which admits names such as "ir+visible".
            EXPECT_TRUE(name.size() >= 2 && name.size() <= 27) << name;
            EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+';
            })) << name;
            distinct_names.insert(name);
            ++products_with_name[name];
            // Computed names form the tail, in the order they are appended.
            const auto rank = std::find(computed.begin(), computed.end(), name) - computed.begin();
            if (rank < static_cast<long>(computed.size())) {
                seen_computed = true;
                // Ranks must strictly increase but may skip, so dew_point then altitude passes,
                // while heat_index before humidex fails.
                EXPECT_GT(rank, last_computed_rank) << key;
                last_computed_rank = static_cast<int>(rank);
            } else {
                // Once any computed name has been seen, a measured name later in the row fails.
                EXPECT_FALSE(seen_computed) << key << ": measured " << name << " after a computed channel";
            }
            // Flags: private only with internal, never internal and removable.
            const bool internal = std::get<2>(defs[i]);
            const bool is_private = std::get<3>(defs[i]);
            const bool removable = std::get<4>(defs[i]);
            EXPECT_TRUE(!is_private || internal) << key << " " << name;
            EXPECT_FALSE(internal && removable) << key << " " << name;
        }
    }
    // The counts sum to 193 rows, and length times count sums to 33+122+27+120+112+40+50+56 = 560,
    // which matches the record total below.
    EXPECT_EQ(rows_by_length, (std::map<std::size_t, int>{
                                  {0, 36}, {1, 33}, {2, 61}, {3, 9}, {5, 24}, {7, 16}, {8, 5}, {10, 5}, {14, 4}}));
    EXPECT_EQ(records, 560u);
    EXPECT_EQ(distinct_names.size(), 50u);
    EXPECT_EQ(distinct_name_lists.size(), 24u);
    // There are 24 distinct name lists but 25 distinct definition lists, so at least two rows
    // share channel names yet differ in some definition field.
    EXPECT_EQ(distinct_definition_lists.size(), 25u);
    // Counts how many rows contain each name, which works because names are unique within a row.
    // Only these 28 of the 50 distinct names are checked.
    const std::map<std::string, int> name_counts{{"temperature", 73},
                                                 {"relative_humidity", 46},
                                                 {"atmospheric_pressure", 22},
                                                 {"internal_temperature", 18},
                                                 {"internal_relative_humidity", 12},
                                                 {"dew_point", 43},
                                                 {"humidex", 43},
                                                 {"heat_index", 43},
                                                 {"altitude", 22},
                                                 {"internal_dew_point", 8},
                                                 {"lux", 1},
                                                 {"co2", 9},
                                                 {"co2_filtered", 8},
                                                 {"co2_instant", 8},
                                                 {"co2_raw", 4},
                                                 {"tvoc", 4},
                                                 {"eco2", 4},
                                                 {"pressure_factor", 4},
                                                 {"ambient", 9},
                                                 {"ir", 6},
                                                 {"red", 5},
                                                 {"uva", 5},
                                                 {"ir+visible", 1},
                                                 {"thermocouple_cold_junction", 61},
                                                 {"type_k_thermocouple", 10},
                                                 {"type_j_thermocouple", 9},
                                                 {"type_b_thermocouple", 5},
                                                 {"typical_particle_size", 1}};
    for (const auto& [name, count] : name_counts) {
        // operator[] inserts zero for a name never seen, so a missing name reports count 0 instead
        // of throwing.
        EXPECT_EQ(products_with_name[name], count) << name;
    }

    // Vocabulary of the definitions: type texts, descriptions, each description with one type.
    std::map<std::string, int> records_by_type;
    std::map<std::string, std::string> type_of_description;
    int internal = 0, is_private = 0, removable = 0;
    std::set<std::string> internal_keys, removable_keys;
    for (const auto& [key, defs] : definitions) {
        for (const auto& d : defs) {
            ++records_by_type[std::get<1>(d)];
            // emplace keeps the first type seen for a description, so a later record with the same
            // description but a different type fails the next check.
            const auto [it, fresh] = type_of_description.emplace(std::get<0>(d), std::get<1>(d));
            EXPECT_EQ(it->second, std::get<1>(d)) << std::get<0>(d);
            // The bool flags add as 0 or 1, so these become per-record totals.
            internal += std::get<2>(d);
            is_private += std::get<3>(d);
            removable += std::get<4>(d);
            if (std::get<2>(d)) {
                internal_keys.insert(key);
            }
            if (std::get<4>(d)) {
                removable_keys.insert(key);
            }
        }
    }
    // These counts add up to 560, the full record total, so every record's type text appears here.
    EXPECT_EQ(records_by_type, (std::map<std::string, int>{{"Temperature", 350},
                                                           {"Humidity", 58},
                                                           {"Light intensity", 49},
                                                           {"Gas concentration", 37},
                                                           {"Pressure", 22},
                                                           {"Altitude", 22},
                                                           {"Factor", 12},
                                                           {"Number concentration", 5},
                                                           {"Mass concentration", 4},
                                                           {"Size", 1}}));
    // 51 descriptions against 50 distinct channel names, so description and name are not
    // one-to-one.
    EXPECT_EQ(type_of_description.size(), 51u);
    EXPECT_EQ(internal, 48);
    EXPECT_EQ(internal_keys.size(), 12u);
    EXPECT_EQ(is_private, 24);
    EXPECT_EQ(removable, 133);
    EXPECT_EQ(removable_keys.size(), 88u);

    // Variants: every variant of a designation carries the same lists; variant sets per designation.
    std::map<std::string, std::set<std::string>> variants;
    for (const auto& key : keys) {
        std::string variant;
        // Only the variant set per designation is kept here; the lists are compared in the next
        // loop.
        const auto designation = designation_of(key, variant);
        variants[designation].insert(variant);
    }
    // Every key maps to one of 58 designations.
    EXPECT_EQ(variants.size(), 58u);
    std::map<std::set<std::string>, int> designations_by_pattern;
    int empty_designations = 0;
    for (const auto& [designation, present] : variants) {
        ++designations_by_pattern[present];
        std::vector<std::string> all;
        for (const auto& v : present) {
            if (v == "bare") {
                all.push_back(designation);
            } else {
                // A variant longer than three characters can only be "USB-CAL" or "VCP-CAL".
                const bool cal = v.size() > 3;
                // Rebuilds the key from its parts; for example, variant "VCP-CAL" with designation
                // "X" gives "VCP-X-CAL".
                all.push_back(v.substr(0, 3) + "-" + designation + (cal ? "-CAL" : ""));
            }
        }
        for (const auto& name : all) {
            // ASSERT because the lookups below would throw if the rebuilt name did not round-trip
            // to a real key.
            ASSERT_TRUE(definitions.contains(name)) << name;
            // front() is the first variant in set order. Uppercase sorts before lowercase, so
            // "bare" comes last and the USB form is the reference whenever it is present.
            EXPECT_EQ(definitions.at(name), definitions.at(all.front())) << name;
            EXPECT_EQ(names.at(name), names.at(all.front())) << name;
        }
        // Adds 1 for each designation whose channel-name list is empty.
        empty_designations += names.at(all.front()).empty();
    }
    using pattern = std::set<std::string>;
    // The patterns cover 27+11+4+2+5+9 = 58 designations, and 27×4+11×5+4×3+2×2+5+9 = 193 keys, so
    // every key belongs to one of these six variant patterns.
    EXPECT_EQ(designations_by_pattern, (std::map<pattern, int>{
                                           {pattern{"USB", "USB-CAL", "VCP", "VCP-CAL"}, 27},
                                           {pattern{"bare", "USB", "USB-CAL", "VCP", "VCP-CAL"}, 11},
                                           {pattern{"USB", "USB-CAL", "VCP"}, 4},
                                           {pattern{"USB", "VCP"}, 2},
                                           {pattern{"USB"}, 5},
                                           {pattern{"bare"}, 9},
                                       }));
    EXPECT_EQ(empty_designations, 13);

    // SKUs: six digits; 170 distinct; 22 shared by 45 names, never across interfaces or calibration,
    // and shared only by names of one product (same lists).
    std::map<std::string, std::vector<std::string>> names_by_sku;
    for (const auto& [name, sku] : skus) {
        // Each SKU is exactly six characters, all ASCII digits.
        EXPECT_EQ(sku.size(), 6u) << name;
        EXPECT_TRUE(std::all_of(sku.begin(), sku.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
        names_by_sku[sku].push_back(name);
    }
    EXPECT_EQ(names_by_sku.size(), 170u);
    int shared = 0, sharing_names = 0;
    for (const auto& [sku, group] : names_by_sku) {
        // SKUs used by a single name are skipped; only shared ones are checked.
        if (group.size() < 2) {
            continue;
        }
        ++shared;
        sharing_names += static_cast<int>(group.size());
        // A shared SKU covers at most three names.
        EXPECT_LE(group.size(), 3u) << sku;
        std::set<std::string> interfaces;
        std::set<bool> calibrated;
        for (const auto& name : group) {
            std::string variant;
            designation_of(name, variant);
            // Bare names add neither an interface nor a calibration state, so they can share an
            // SKU with a prefixed name without tripping the two checks below.
            if (variant != "bare") {
                interfaces.insert(variant.substr(0, 3));
                calibrated.insert(variant.size() > 3);
            }
            // Names that share an SKU must carry identical definition and name lists.
            EXPECT_EQ(definitions.at(name), definitions.at(group.front())) << name;
            EXPECT_EQ(names.at(name), names.at(group.front())) << name;
        }
        EXPECT_LE(interfaces.size(), 1u) << sku;
        EXPECT_LE(calibrated.size(), 1u) << sku;
    }
    // 22 shared SKUs cover 45 names, and 193 − 45 + 22 = 170, which matches the distinct SKU count
    // above.
    EXPECT_EQ(shared, 22);
    EXPECT_EQ(sharing_names, 45);

    // Channel-type lists: eight rows with codes, ascending.
    std::map<std::string, std::vector<channel_type>> with_codes;
    for (const auto& [name, codes] : types) {
        // Most rows carry an empty type list; only rows that have codes are collected and checked
        // for ascending order.
        if (!codes.empty()) {
            with_codes[name] = codes;
            EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << name;
        }
    }
    // ASSERT because the .at lookups below need these keys to be present.
    ASSERT_EQ(with_codes.size(), 8u);
    EXPECT_EQ(with_codes.at("USB-ZEL470"), (std::vector<channel_type>{74}));
    EXPECT_EQ(with_codes.at("USB-ZEL580t-CAL"), (std::vector<channel_type>{25, 32, 90, 91, 176, 177}));
    const std::vector<std::string> barometer_row{"atmospheric_pressure", "internal_temperature", "altitude"};
    int barometer_rows = 0;
    for (const auto& [name, codes] : with_codes) {
        // Only rows that carry codes are scanned, so a row with the barometer names but an empty
        // type list is neither counted nor checked.
        if (names.at(name) == barometer_row) {
            ++barometer_rows;
            EXPECT_EQ(codes, (std::vector<channel_type>{80, 81})) << name;
        }
    }
    EXPECT_EQ(barometer_rows, 6);

    // Products that other parts of the service name.
    const std::vector<std::string> co2_humidity{"co2", "relative_humidity", "temperature"};
    for (const auto& name : {"USB-ZEL360", "USB-ZEL360-CAL", "VCP-ZEL360"}) {
        EXPECT_EQ(names.at(name), co2_humidity) << name;
    }
    for (const auto& name :
         {"USB-ZEL360P", "USB-ZEL360P-CAL", "VCP-ZEL360P", "VCP-ZEL360P-CAL", "USB-ZEL580pt", "VCP-ZEL580pt"}) {
        // These rows exist as keys but list no channels.
        EXPECT_TRUE(names.at(name).empty()) << name;
    }
    EXPECT_EQ(names.at("VCP-ZEL470"), (std::vector<std::string>{"co2"}));
    EXPECT_EQ(names.at("VCP-ZEL580-CAL").size(), 5u);
    EXPECT_EQ(names.at("USB-ZEL580t").size(), 10u);
    EXPECT_EQ(names.at("VCP-ZEL690-CAL").size(), 14u);
    EXPECT_EQ(names.at("VCP-ZEL210"), (std::vector<std::string>{"temperature"}));
    // This row also shows the computed names at the tail in ranked order: dew_point, humidex,
    // heat_index, then altitude.
    EXPECT_EQ(names.at("VCP-ZEL340"),
              (std::vector<std::string>{"atmospheric_pressure", "temperature", "relative_humidity", "dew_point",
                                        "humidex", "heat_index", "altitude"}));

    // Whole-name matching only.
    for (const auto& near : {"usb-ZEL580", "USB-ZEL580 ", " USB-ZEL580", "USB-zel580"}) {
        // contains performs an exact key lookup, so a case change or a surrounding space misses in
        // all four tables.
        EXPECT_FALSE(definitions.contains(near)) << near;
        EXPECT_FALSE(names.contains(near)) << near;
        EXPECT_FALSE(types.contains(near)) << near;
        EXPECT_FALSE(skus.contains(near)) << near;
    }
}

// Spot-checks whole tuples in field order: description, type, internal, private, removable,
// position. The thermocouple row's first channel is removable, and its second is the cold junction
// at index 1.
TEST(Catalogue, ChannelDefinitionSamples) {
    const auto& climate = product_channel_definitions.at("USB-ZEL690");
    EXPECT_EQ(climate.at(4), (channel_definition{"CO2 (raw)", "Gas concentration", true, true, false, 4}));
    EXPECT_EQ(climate.at(13), (channel_definition{"Altitude", "Altitude", false, false, true, 13}));
    const auto& barometer = product_channel_definitions.at("USB-ZEL310");
    EXPECT_EQ(barometer.at(1), (channel_definition{"Internal temperature", "Temperature", false, false, false, 1}));
    const auto& thermocouple = product_channel_definitions.at("VCP-ZEL610-CAL");
    EXPECT_TRUE(std::get<4>(thermocouple.at(0)));
    EXPECT_EQ(thermocouple.at(1),
              (channel_definition{"Thermocouple cold junction", "Temperature", false, false, false, 1}));
}

} // namespace
