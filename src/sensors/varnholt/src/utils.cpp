/*
 * Holds helpers for the hub protocol. They convert fixed-size serial fields to and from strings,
 * and list the IPv4 broadcast addresses that discovery sends to. They also build the "varnholt"
 * and "brindlow" interface names and the predicates that recognise them.
 */
#include "ostrel/varnholt/utils.hpp"

#include <algorithm>
#include <string_view>

#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/platform/network.hpp"

namespace ostrel::varnholt::utils {

namespace {

// The bare word, or the word followed by ':' and anything.
bool has_family_prefix(const std::string& name, std::string_view word) {
    // "varnholt" and "varnholt:A1" match the word "varnholt"; "varnholtx" and "varn" do not.
    if (name.size() == word.size()) {
        return name == word;
    }
    return name.size() > word.size() && name.compare(0, word.size(), word) == 0 && name[word.size()] == ':';
}

} // namespace

fixed_serial to_fixed_serial(const std::string& serial) {
    if (serial.empty()) {
        OSTREL_ERROR("serial is empty: consider initializing it...");
    }
    // A longer serial is cut to the field size and a shorter one padded with zero bytes; an empty
    // serial still gives a zeroed field after the log.
    fixed_serial field{};
    std::copy_n(serial.begin(), std::min(serial.size(), field.size()), field.begin());
    return field;
}

std::string from_fixed_serial(const fixed_serial& field) {
    // The NUL padding is removed, so a fully padded field gives an empty string.
    auto serial = common::string::remove_nul(std::string(field.begin(), field.end()));
    if (serial.empty()) {
        OSTREL_ERROR("serial is empty: consider initializing it...");
    }
    return serial;
}

std::vector<asio::ip::address_v4> broadcast_addresses() {
    std::vector<asio::ip::address_v4> addresses;
    std::vector<platform::ipv4_address_row> rows;
    // If the table cannot be read, the list is empty and broadcast sends nothing.
    if (!platform::ipv4_address_table(rows)) {
        return addresses;
    }
    constexpr std::uint32_t loopback = 0x7F000001; // only this one address, not all of 127/8
    for (const auto& row : rows) {
        if (row.address != loopback) {
            addresses.emplace_back(row.address | ~row.mask);
        }
    }
    return addresses;
}

std::string varnholt_interface(const std::string& hub_serial) {
    if (hub_serial.empty()) {
        return "varnholt";
    }
    // Names built here are the ones is_varnholt_interface accepts.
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
