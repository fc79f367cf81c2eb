#pragma once

// The catalogue lookups the simulated devices use, in one place.

#include <string>
#include <vector>

#include <ostrel/protocol/api_v1.hpp>
#include <ostrel/protocol/channel_type.hpp>
#include <ostrel/protocol/definitions.hpp>
#include <ostrel/protocol/utils.hpp>

namespace ostrel::device::sim::detail {

using ostrel::protocol::is_valid_serial;
using ostrel::protocol::is_vcp_product;
using ostrel::protocol::is_virtual_channel_type;
using ostrel::protocol::api_v1::device_info_json;
using ostrel::protocol::api_v1::device_info_json_extended;

// The model's row of API v1 channel names (virtual channels included), or nullptr.
inline const std::vector<std::string>* channel_names(const std::string& model) {
    const auto& table = ostrel::protocol::api_v1::product_channel_names;
    const auto found = table.find(model);
    return found == table.end() ? nullptr : &found->second;
}

} // namespace ostrel::device::sim::detail
