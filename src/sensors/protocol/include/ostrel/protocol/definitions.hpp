#pragma once

// The product catalogue: four constant tables keyed by exact product name,
// generated from one catalogue data file, plus the placeholder serials. All
// are complete before main and never change, so any thread reads them without
// locking.

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ostrel/protocol/channel_type.hpp"

namespace ostrel::protocol {

// description, type text, internal, private, removable, index (accessed by position).
using channel_definition = std::tuple<std::string, std::string, bool, bool, bool, std::uint16_t>;

// Entry i describes channel index i.
extern const std::unordered_map<std::string, std::vector<channel_definition>> product_channel_definitions;
// Codes in ascending order; empty for most products.
extern const std::unordered_map<std::string, std::vector<channel_type>> product_channel_types;

namespace api_v1 {
// Entry i is the API v1 name of channel index i.
extern const std::unordered_map<std::string, std::vector<std::string>> product_channel_names;
// Six decimal digits.
extern const std::unordered_map<std::string, std::string> product_skus;
} // namespace api_v1

// "000001", "UNDEF", "REDEF": serials of devices whose serial was never programmed.
extern const std::vector<std::string> placeholder_serial_list;
extern const std::set<std::string> placeholder_serials;

} // namespace ostrel::protocol
