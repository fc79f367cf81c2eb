/*
 * Lists the IPv4 addresses and netmasks of the machine's interfaces, in host byte order. The data
 * comes from getifaddrs unless a caller has installed its own source with set_ipv4_address_source.
 * That source lives in a function-local static and serves every later call until it is replaced.
 */
#include "ostrel/platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

namespace ostrel::platform {

namespace {

ipv4_address_source& injected_source() {
    static ipv4_address_source source;
    return source;
}

bool system_table(std::vector<ipv4_address_row>& rows) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // sockaddr may be aligned for sockaddr only: copy rather than cast to sockaddr_in.
        sockaddr_in address{};
        sockaddr_in mask{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        rows.push_back({ntohl(address.sin_addr.s_addr), ntohl(mask.sin_addr.s_addr)});
    }
    freeifaddrs(list);
    return true;
}

} // namespace

bool ipv4_address_table(std::vector<ipv4_address_row>& rows) {
    rows.clear();
    const auto& source = injected_source();
    // An empty function object means no source is installed. On failure the rows are cleared
    // again, so callers never see a partial table.
    const bool ok = source ? source(rows) : system_table(rows);
    if (!ok) {
        rows.clear();
    }
    return ok;
}

void set_ipv4_address_source(ipv4_address_source source) { injected_source() = std::move(source); }

} // namespace ostrel::platform
