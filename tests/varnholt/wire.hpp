#pragma once

// Builders of hub protocol bytes as a hub puts them on the wire, for the
// fake hubs of these tests.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace varnholt_test {

using bytes = std::vector<std::uint8_t>;

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The first n bytes: a message cut short.
inline bytes first(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The 7-byte serial field: NUL-padded, cut after seven characters.
inline bytes serial(const std::string& s) {
    bytes out(7, 0);
    for (std::size_t i = 0; i < s.size() && i < 7; ++i) {
        out[i] = static_cast<std::uint8_t>(s[i]);
    }
    return out;
}

inline bytes be(std::uint64_t value, int width) {
    bytes out;
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

inline std::uint32_t float_bits(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

inline std::uint64_t double_bits(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

inline bytes hello(const std::string& hub_serial, const std::string& name) {
    return cat({{0, 1, 2, 3, 4}, serial(hub_serial), {static_cast<std::uint8_t>(name.size())}, text(name)});
}

inline bytes subscription(std::uint8_t code, std::uint8_t error, const std::string& device) {
    return cat({{code, error}, serial(device)});
}

// One device description: header, name, channel blocks (each followed by
// three calibration points when flags carry 0x10).
inline bytes description(const std::string& device, std::uint32_t flags, const std::vector<std::uint16_t>& types,
                         const std::string& name) {
    bytes out = cat({serial(device),
                     {1, 2, 9},
                     be(flags, 4),
                     {static_cast<std::uint8_t>(types.size())},
                     {static_cast<std::uint8_t>(name.size())},
                     text(name)});
    for (std::size_t i = 0; i < types.size(); ++i) {
        out = cat({out, be(types[i], 2)});
        if (flags & 0x10) {
            for (int w = 0; w < 6; ++w) {
                out = cat({out, be(double_bits(static_cast<double>(i * 10 + w)), 8)});
            }
        }
    }
    return out;
}

inline bytes device_connect(std::uint64_t word, const std::string& device, std::uint32_t flags,
                            const std::vector<std::uint16_t>& types, const std::string& name) {
    return cat({{5}, be(word, 8), description(device, flags, types, name)});
}

inline bytes device_disconnect(std::uint64_t word, const std::string& device) {
    return cat({{6}, be(word, 8), serial(device)});
}

// A channel value: unit, kind, big-endian value.
inline bytes value(std::uint8_t unit, std::uint8_t kind, std::uint32_t raw) { return cat({{unit, kind}, be(raw, 4)}); }

} // namespace varnholt_test
