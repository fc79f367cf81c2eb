/*
 * Classifies serial number strings and product names. The numeric and prefixed serial tests share
 * passes_size_checks, which refuses placeholders, empty strings and anything longer than
 * max_serial_size; is_valid_serial accepts a placeholder or any of the three serial formats. The
 * product tests match fixed names, the VCP- prefix or the -CAL suffix, and they feed zel_version
 * and the KZ and VCP support rules.
 */
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/protocol/definitions.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol {

namespace {

// The checks shared by the numeric and the prefixed form; false ends the test.
bool passes_size_checks(const std::string& serial) {
    // Placeholders are refused without a log line, before the empty and length tests.
    if (is_placeholder_serial(serial)) {
        return false;
    }
    if (serial.empty()) {
        OSTREL_INFO("serial is empty");
        return false;
    }
    if (serial.size() > max_serial_size) {
        OSTREL_INFO("serial({}) is too long. Maximum size is ({})", serial, max_serial_size);
        return false;
    }
    return true;
}

} // namespace

bool is_placeholder_serial(const std::string& serial) { return placeholder_serials.contains(serial); }

bool is_numeric_serial(const std::string& serial) {
    return passes_size_checks(serial) && common::string::is_digits(serial);
}

bool is_prefixed_serial(const std::string& serial) {
    // Example: A12345 passes, being one letter followed by digits; 12345 fails here and is left to
    // is_numeric_serial.
    if (!passes_size_checks(serial) || !common::string::is_alpha(serial, 0)) {
        return false;
    }
    return common::string::is_digits(serial.substr(1));
}

bool is_sim_serial(const std::string& serial) {
    // Exactly seven characters, SIM followed by four digits, for example SIM0042.
    if (is_placeholder_serial(serial) || serial.size() != 7 || !common::string::starts_with(serial, "SIM")) {
        return false;
    }
    return common::string::is_digits(serial.substr(3));
}

bool is_valid_serial(const std::string& serial) {
    // Placeholders count as valid, so callers that refuse them must test is_placeholder_serial on
    // its own.
    return is_placeholder_serial(serial) || is_numeric_serial(serial) || is_prefixed_serial(serial) ||
           is_sim_serial(serial);
}

bool is_vcp_product(const std::string& product) { return common::string::starts_with(product, "VCP-"); }

bool has_vcp_support(const std::string& product) {
    // Both ZEL690 names start with VCP- yet are excluded.
    return is_vcp_product(product) && product != "VCP-ZEL690" && product != "VCP-ZEL690-CAL";
}

bool is_calibrated_product(const std::string& product) { return common::string::ends_with(product, "-CAL"); }

bool is_zel470_product(const std::string& product) { return product == "USB-ZEL470" || product == "VCP-ZEL470"; }

bool is_zel580_product(const std::string& product) {
    static const std::set<std::string> names{"USB-ZEL580",     "VCP-ZEL580",     "USB-ZEL580t",     "VCP-ZEL580t",
                                             "USB-ZEL580-CAL", "VCP-ZEL580-CAL", "USB-ZEL580t-CAL", "VCP-ZEL580t-CAL"};
    return names.contains(product);
}

bool has_kz_support(const std::string& product, channel_type type) {
    return is_zel580_product(product) && type == channel_types::co2_instant;
}

// A product that matches none of the names gives an empty string.
std::string zel_version(const std::string& product) {
    if (is_zel470_product(product)) {
        return "100";
    }
    if (is_zel580_product(product)) {
        return "200";
    }
    if (product == "VCP-ZEL690" || product == "VCP-ZEL690-CAL") {
        return "300";
    }
    return {};
}

bool supports_user_calibration(bool calibrated, channel_type type) {
    // Needs a calibrated product and a channel that is neither virtual nor one of the two CO2
    // types.
    return calibrated && !is_virtual_channel_type(type) && type != channel_types::co2_filtered &&
           type != channel_types::co2_instant;
}

std::string normalize_manufacturer(const std::string& manufacturer) {
    // Only this exact spelling is replaced; any other text is returned unchanged.
    if (manufacturer == "Ostrel Technologies inc.") {
        return manufacturer_text;
    }
    return manufacturer;
}

} // namespace ostrel::protocol
