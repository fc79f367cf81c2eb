#pragma once

// Hub addresses: the address key, the ranking that decides which address of a
// hub publishes it, the reconnect back-off and the clients-file location.
// Pure functions of their arguments; local_address_for asks the system's
// routing table through an unconnected-in-effect UDP socket (nothing is sent).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel::device::varnholt {

// "host:port": names one hub address (IPv6 literals without brackets).
std::string address_key(const std::string& host, std::uint16_t port);

// An IPv6 literal (optionally with "%zone") or a dotted IPv4 literal.
bool is_ip_literal(const std::string& host);
// 169.254.0.0/16 or fe80::/10; false for host names and unparsable text.
bool is_link_local_literal(const std::string& host);

// Both ends of a connection are link-local literals (the families may differ).
bool is_direct_link(const std::string& peer_address, const std::string& local_address);
// The local address the system would use to reach host:port; empty on any failure.
std::string local_address_for(const std::string& host, std::uint16_t port);
// host is link-local and so is the local address of its route.
bool is_link_local_route(const std::string& host, std::uint16_t port);

// 0 direct link-local, 1 other literal, 2 link-local not direct, 3 host name.
unsigned address_tier(const std::string& host, bool direct);
// Strict order: a ranks before b.
bool is_preferred(const std::string& a, bool a_direct, const std::string& b, bool b_direct);

// min(interval * factor^attempts, max) without overflow; a factor below 2 never grows.
std::chrono::milliseconds backoff_delay(std::uint64_t attempts, std::chrono::milliseconds interval,
                                        std::uint32_t factor, std::chrono::milliseconds max);

// The clients file in the machine-wide or per-user data folder. With create
// (the file the manager writes) the folder is created private when missing and
// the temporaries of an interrupted rewrite are removed. Empty after a warning
// when the folder cannot be created.
std::filesystem::path clients_file_path(const std::string& name, bool machine_wide, bool create);

} // namespace ostrel::device::varnholt
