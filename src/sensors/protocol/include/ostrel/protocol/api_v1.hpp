#pragma once

// API v1 vocabulary of a device: channel names, channel details, product codes
// and the device-information document, all looked up by exact product name.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/protocol/channel_type.hpp"

namespace ostrel::protocol::api_v1 {

// True with name set when the product has a name at that index; name untouched otherwise.
bool find_channel_name(const std::string& product, std::uint8_t channel_index, std::string& name);
// The API v1 name, or (after a warning) the chip's long name.
std::string channel_name(const std::string& product, std::uint8_t channel_index, channel_type type);
// Writes every output: the product's definition, or the fallback from the channel type.
void channel_details(const std::string& product, std::uint8_t channel_index, channel_type type,
                     std::string& description, std::string& type_text, bool& internal, bool& is_private,
                     bool& removable, std::uint16_t& index);
// True with sku set when the product has one; sku untouched otherwise.
bool find_sku(const std::string& product, std::string& sku);
// The SKU, or the empty text after a warning.
std::string product_sku(const std::string& product);

// Device-information documents. Entry i of channel_types is the type of
// channel index i; at most 255 channels are listed. A missing flag counts as false.
nlohmann::json device_info_json(const std::string& product, const std::string& vendor, const std::string& model,
                                bool usb, bool vcp, const std::vector<channel_type>& channel_types);
nlohmann::json device_info_json_extended(const std::string& product, const std::string& vendor,
                                         const std::string& model, bool usb, bool vcp,
                                         const std::vector<channel_type>& channel_types,
                                         const std::vector<bool>& has_user_calibration,
                                         const std::vector<bool>& has_set_user_calibration,
                                         const std::vector<bool>& has_user_calibration_input);

} // namespace ostrel::protocol::api_v1
