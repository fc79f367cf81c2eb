#pragma once

// The local IPv4 address table, read with getifaddrs.

#include <cstdint>
#include <functional>
#include <vector>

namespace ostrel::platform {

// One IPv4 address of an interface with its netmask, both in host byte order.
struct ipv4_address_row {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
};

// Every IPv4 address that has a netmask, in the order the system lists them.
// False (rows empty) when the table cannot be read.
bool ipv4_address_table(std::vector<ipv4_address_row>& rows);

// Replaces the system table for tests, so that nothing goes to the machine's
// real interfaces; an empty source restores getifaddrs. Set it while no other
// thread reads the table.
using ipv4_address_source = std::function<bool(std::vector<ipv4_address_row>&)>;
void set_ipv4_address_source(ipv4_address_source source);

} // namespace ostrel::platform
