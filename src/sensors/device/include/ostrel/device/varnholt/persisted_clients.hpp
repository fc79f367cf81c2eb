#pragma once

// The layout of the hub clients file, {"varnholt": {"clients": {key: {"host", "port"}}}},
// read and extended without touching anything else in the document. Pure
// functions (apart from their log lines); the manager does the file access.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::device::varnholt {

struct persisted_client {
    std::string name; // the entry's name, as written in the file
    std::string host;
    std::uint16_t port = 0;
};

// The valid entries in ascending order of name; a bad entry is skipped with a
// warning. False when the client list is missing or not an object.
bool read_persisted_clients(const nlohmann::json& document, const std::string& source,
                            std::vector<persisted_client>& out);

// Adds an entry for every address (key -> host, port) the list lacks; entries
// already there stay as written. False (document untouched) when the document
// does not have the clients file's layout.
bool add_persisted_clients(nlohmann::json& document,
                           const std::map<std::string, std::pair<std::string, std::uint16_t>>& addresses,
                           bool& changed);

} // namespace ostrel::device::varnholt
