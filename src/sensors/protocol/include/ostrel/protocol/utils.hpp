#pragma once

// Serial-number forms and product-name predicates. Texts are compared byte for
// byte: case-sensitive, no trimming.

#include <cstddef>
#include <string>

#include "ostrel/protocol/channel_type.hpp"

namespace ostrel::protocol {

// The longest numeric or letter-prefixed serial.
inline constexpr std::size_t max_serial_size = 7;

bool is_placeholder_serial(const std::string& serial);
// 1..7 digits, not a placeholder. Logs (info) an empty or too long serial.
bool is_numeric_serial(const std::string& serial);
// A letter then 1..6 digits, not a placeholder. Logs like is_numeric_serial.
bool is_prefixed_serial(const std::string& serial);
// "SIM" and four digits. Never logs.
bool is_sim_serial(const std::string& serial);
// Placeholder, numeric, prefixed or simulated.
bool is_valid_serial(const std::string& serial);

bool is_vcp_product(const std::string& product);
// A "VCP-" product that can be switched between its protocols (not the ZEL690 pair).
bool has_vcp_support(const std::string& product);
bool is_calibrated_product(const std::string& product);
bool is_zel470_product(const std::string& product);
bool is_zel580_product(const std::string& product);
bool has_kz_support(const std::string& product, channel_type type);
// "100", "200", "300" or empty: the CO2 feature group of the product.
std::string zel_version(const std::string& product);
bool supports_user_calibration(bool calibrated, channel_type type);

// The maker's canonical manufacturer text.
inline constexpr const char* manufacturer_text = "Ostrel technologies inc.";
// "Ostrel Technologies inc." becomes manufacturer_text; anything else is returned unchanged.
std::string normalize_manufacturer(const std::string& manufacturer);

} // namespace ostrel::protocol
