#pragma once

#include <cstdint>
#include <string>

namespace ostrel::varnholt::utils {

// Vault interface names: "varnholt:<hub serial>" for the devices behind a hub,
// "brindlow:<host>:<port>" for a hub itself; the bare word for an empty serial or host.
std::string varnholt_interface(const std::string& hub_serial);
bool is_varnholt_interface(const std::string& interface);
std::string brindlow_interface(const std::string& host, std::uint16_t port);
bool is_brindlow_interface(const std::string& interface);

} // namespace ostrel::varnholt::utils
