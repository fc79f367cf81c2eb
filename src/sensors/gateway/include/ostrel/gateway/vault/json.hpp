#pragma once

// The compact measurement form of vault device documents, as the REST routes
// serve it. Pure functions on the value given; no locks, no state.

#include <string>

#include <nlohmann/json.hpp>

// format_timestamp lives with the protocol layer, whose value documents need it first.
#include "ostrel/gateway/vault/timestamp.hpp"

namespace ostrel::gateway::vault::json {

// The compact text of `value`, byte for byte what
// value.dump(-1, ' ', false, error_handler_t::replace) gives (invalid UTF-8
// replaced), without decoding texts that need no escape byte by byte.
std::string compact(const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::json& value);
// The compact text of `text` as a JSON string.
void append_compact(std::string& out, const std::string& text);

// {"serial","timestamp","values":{<channel>:{"magnitude","unit"} or {"error"}}};
// false (out untouched) when the device has no serial or no channel list.
bool extract_measurement(const nlohmann::json& device, nlohmann::json& out);

// compact() of extract_measurement's object, read from the document's members
// without building that object; empty (with the same warnings) when it
// cannot be extracted.
std::string measurement_text(const nlohmann::json& device);

// One measurement object per extractable device, in ascending serial order.
nlohmann::json extract_measurements(const nlohmann::json& devices);

// False when `devices` has no member keyed `serial` or it cannot be extracted.
bool extract_device_measurements(const nlohmann::json& devices, const std::string& serial, nlohmann::json& out);

} // namespace ostrel::gateway::vault::json
