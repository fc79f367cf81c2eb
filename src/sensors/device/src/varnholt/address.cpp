#include "ostrel/device/varnholt/address.hpp"

#include <optional>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "ostrel/common/config.hpp"
#include "ostrel/common/fs.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::device::varnholt {

namespace {

// Returns nullopt for an empty string or any text that is neither an IPv6 nor an IPv4 literal,
// including host names.
std::optional<asio::ip::address> parse(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    const auto v6 = asio::ip::make_address_v6(text, error);
    if (!error) {
        return asio::ip::address(v6);
    }
    const auto v4 = asio::ip::make_address_v4(text, error);
    if (!error) {
        return asio::ip::address(v4);
    }
    return std::nullopt;
}

bool link_local(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return bytes[0] == 169 && bytes[1] == 254;
    }
    const auto bytes = address.to_v6().to_bytes();
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

// IPv4 before IPv6; IPv4 by value; IPv6 by bytes, then by zone.
bool address_less(const asio::ip::address& a, const asio::ip::address& b) {
    if (a.is_v4() != b.is_v4()) {
        return a.is_v4();
    }
    if (a.is_v4()) {
        return a.to_v4().to_uint() < b.to_v4().to_uint();
    }
    const auto a6 = a.to_v6();
    const auto b6 = b.to_v6();
    const auto ab = a6.to_bytes();
    const auto bb = b6.to_bytes();
    if (ab != bb) {
        return ab < bb;
    }
    return a6.scope_id() < b6.scope_id();
}

} // namespace

std::string address_key(const std::string& host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

bool is_ip_literal(const std::string& host) { return parse(host).has_value(); }

bool is_link_local_literal(const std::string& host) {
    const auto address = parse(host);
    return address && link_local(*address);
}

bool is_direct_link(const std::string& peer_address, const std::string& local_address) {
    return is_link_local_literal(peer_address) && is_link_local_literal(local_address);
}

// Returns the source address the operating system would choose to reach host:port. It returns an
// empty string if host is not an IP literal, if the socket cannot be opened or connected, or if
// anything throws.
std::string local_address_for(const std::string& host, std::uint16_t port) {
    const auto address = parse(host);
    if (!address) {
        return {};
    }
    try {
        asio::io_context context;
        asio::ip::udp::socket socket(context);
        const asio::ip::udp::endpoint target(*address, port);
        std::error_code error;
        socket.open(target.protocol(), error);
        if (error) {
            return {};
        }
        // Connecting a UDP socket only selects the route; nothing is sent.
        socket.connect(target, error);
        std::string local;
        if (!error) {
            const auto endpoint = socket.local_endpoint(error);
            if (!error) {
                local = endpoint.address().to_string();
            }
        }
        socket.close(error);
        return local;
    } catch (...) {
        return {};
    }
}

bool is_link_local_route(const std::string& host, std::uint16_t port) {
    return is_link_local_literal(host) && is_link_local_literal(local_address_for(host, port));
}

// Lower is better: 0 for a direct link-local address, 1 for any other IP literal, 2 for a
// link-local address that is not direct, and 3 for a host name or any text that does not parse.
unsigned address_tier(const std::string& host, bool direct) {
    const auto address = parse(host);
    if (!address) {
        return 3;
    }
    if (link_local(*address)) {
        return direct ? 0 : 2;
    }
    return 1;
}

// True when a should be chosen over b. The lower tier wins. For equal tiers, two IP literals are
// ordered by address_less, and anything else by plain string comparison, which keeps the order
// total.
bool is_preferred(const std::string& a, bool a_direct, const std::string& b, bool b_direct) {
    const auto tier_a = address_tier(a, a_direct);
    const auto tier_b = address_tier(b, b_direct);
    if (tier_a != tier_b) {
        return tier_a < tier_b;
    }
    const auto address_a = parse(a);
    const auto address_b = parse(b);
    if (address_a && address_b) {
        return address_less(*address_a, *address_b);
    }
    return a < b;
}

// Returns interval times factor to the power attempts, capped at max. For example, with interval
// 5000ms, factor 2 and max 60000ms, attempts 0..4 give 5000, 10000, 20000, 40000 and 60000 (80000
// is capped). A factor below 2 or zero attempts gives the bare interval.
std::chrono::milliseconds backoff_delay(std::uint64_t attempts, std::chrono::milliseconds interval,
                                        std::uint32_t factor, std::chrono::milliseconds max) {
    if (interval >= max) {
        return max;
    }
    if (factor < 2 || attempts == 0) {
        return interval;
    }
    auto delay = interval.count();
    const auto cap = max.count();
    for (std::uint64_t i = 0; i < attempts; ++i) {
        // Testing against cap / factor before multiplying keeps delay * factor from overflowing
        // when the attempt count is large.
        if (delay > cap / static_cast<std::int64_t>(factor)) {
            return max;
        }
        delay *= factor;
        if (delay >= cap) {
            return max;
        }
    }
    return std::chrono::milliseconds(delay);
}

// The data folder is created with private permissions only when create is set, and failing to
// create it returns an empty path. When create is set, stray temporaries left next to the file are
// also removed.
std::filesystem::path clients_file_path(const std::string& name, bool machine_wide, bool create) {
    const auto folder = ostrel::common::data_folder(machine_wide);
    if (create) {
        std::error_code error;
        if (!ostrel::platform::create_private_folder(folder, error)) {
            OSTREL_WARN("failed to create path({}): {}", folder.string(), error.message());
            return {};
        }
    }
    auto path = folder / name;
    if (create) {
        // The file written here: what a killed rewrite left goes before the first write.
        ostrel::common::fs::remove_stray_temporaries(path);
    }
    OSTREL_INFO("using varnholt clients file({})", path.string());
    return path;
}

} // namespace ostrel::device::varnholt
