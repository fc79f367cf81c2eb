#pragma once

// Pieces of the JSON Patch lists that device clients hand to the vault; pure
// functions, callable on any thread.

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::device::vault {

// {"op": "replace", "path": path, "value": value}. Built member by member so that
// the path and the value are moved in, not copied: clients send these many times
// a second.
nlohmann::json replace_operation(std::string path, nlohmann::json value);

} // namespace ostrel::device::vault
