#include "ostrel/varnholt/utils.hpp"

#include <string_view>

namespace ostrel::varnholt::utils {

namespace {

// The bare word, or the word followed by ':' and anything.
bool has_family_prefix(const std::string& name, std::string_view word) {
    if (name.size() == word.size()) {
        return name == word;
    }
    return name.size() > word.size() && name.compare(0, word.size(), word) == 0 && name[word.size()] == ':';
}

} // namespace

std::string varnholt_interface(const std::string& hub_serial) {
    if (hub_serial.empty()) {
        return "varnholt";
    }
    return "varnholt:" + hub_serial;
}

bool is_varnholt_interface(const std::string& interface) { return has_family_prefix(interface, "varnholt"); }

std::string brindlow_interface(const std::string& host, std::uint16_t port) {
    if (host.empty()) {
        return "brindlow";
    }
    return "brindlow:" + host + ":" + std::to_string(port);
}

bool is_brindlow_interface(const std::string& interface) { return has_family_prefix(interface, "brindlow"); }

} // namespace ostrel::varnholt::utils
