#pragma once

// Helpers of the hub protocol: the fixed serial field, the local broadcast
// addresses for discovery and the vault interface names. Free functions
// without state; callable on any thread.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "ostrel/varnholt/payloads.hpp"

namespace ostrel::varnholt::utils {

// The serial cut or NUL-padded to seven bytes; an empty serial logs an error
// and gives seven NUL bytes.
fixed_serial to_fixed_serial(const std::string& serial);
// The field's bytes with every NUL removed wherever it stands; an empty
// result logs an error.
std::string from_fixed_serial(const fixed_serial& field);

// The directed broadcast address (address OR NOT mask) of every local IPv4
// address in the system's order, 127.0.0.1 skipped, equal results kept;
// empty when the address table cannot be read.
std::vector<asio::ip::address_v4> broadcast_addresses();

// Vault interface names: "varnholt:<hub serial>" for the devices behind a hub,
// "brindlow:<host>:<port>" for a hub itself; the bare word for an empty serial or host.
std::string varnholt_interface(const std::string& hub_serial);
bool is_varnholt_interface(const std::string& interface);
std::string brindlow_interface(const std::string& host, std::uint16_t port);
bool is_brindlow_interface(const std::string& interface);

} // namespace ostrel::varnholt::utils
