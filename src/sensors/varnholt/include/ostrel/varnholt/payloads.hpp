#pragma once

// The records of the hub protocol, byte for byte as they travel. Every
// message is a 1-byte code followed by a fixed-size record (some codes have
// none); names, device descriptions and per-device blocks follow their record
// with lengths taken from fields read before them. Multi-byte integers are
// big-endian on the wire: a record is turned to host order (and back) by
// swap_bytes exactly once, right after it was read or right before it is sent.
//
// Records are plain bytes without padding and without alignment: a multi-byte
// field is an `unaligned` value that is only ever read and written by copying
// its bytes, so no field is reached through a misaligned pointer. Response
// records start with their code byte; request records do not (the writer sends
// the code first). Pure data: usable on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <fmt/core.h>

namespace ostrel::varnholt {

// An integer stored at any offset. Converts to and from T by copying bytes;
// the bytes are in whatever order the record currently is (wire or host).
template <typename T>
struct unaligned {
    static_assert(std::is_integral_v<T>);
    std::array<std::uint8_t, sizeof(T)> bytes{};

    constexpr unaligned() noexcept = default;
    unaligned(T value) noexcept { std::memcpy(bytes.data(), &value, sizeof value); }
    unaligned& operator=(T value) noexcept {
        std::memcpy(bytes.data(), &value, sizeof value);
        return *this;
    }
    operator T() const noexcept {
        T value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    T get() const noexcept { return *this; }

    // The same field with its bytes in reverse order.
    unaligned reversed() const noexcept {
        unaligned out;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out.bytes[i] = bytes[sizeof(T) - 1 - i];
        }
        return out;
    }
};

inline constexpr std::uint16_t protocol_magic = 0x289B;
inline constexpr std::size_t fixed_serial_length = 7;
// A serial number padded at the end with NUL bytes; seven characters fill it without a terminator.
using fixed_serial = std::array<char, fixed_serial_length>;

// Header block flag: a calibration-points block follows every channel block.
inline constexpr std::uint32_t calibration_points_flag = 0x10;

namespace request_code {
inline constexpr std::uint8_t hello = 0;
inline constexpr std::uint8_t list = 1;
inline constexpr std::uint8_t subscribe = 2;
inline constexpr std::uint8_t data = 4;
inline constexpr std::uint8_t ping = 7;
} // namespace request_code

namespace response_code {
inline constexpr std::uint8_t hello = 0;
inline constexpr std::uint8_t list = 1;
inline constexpr std::uint8_t subscribe = 2;
inline constexpr std::uint8_t unsubscribe = 3;
inline constexpr std::uint8_t data = 4;
inline constexpr std::uint8_t device_connect = 5;
inline constexpr std::uint8_t device_disconnect = 6;
inline constexpr std::uint8_t pong = 7;
} // namespace response_code

namespace requests {

struct hello_payload {
    unaligned<std::uint16_t> magic;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
};

struct subscribe_payload {
    fixed_serial serial{};
};

// The discovery datagram: the hello request with its code in front.
struct discovery_payload {
    std::uint8_t code = 0;
    unaligned<std::uint16_t> magic;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
};

} // namespace requests

namespace responses {

struct hello_payload {
    std::uint8_t code = response_code::hello;
    std::uint8_t protocol = 0;
    std::uint8_t version_maj = 0;
    std::uint8_t version_min = 0;
    std::uint8_t version_rev = 0;
    fixed_serial serial{};
    std::uint8_t name_len = 0;
};

struct list_payload {
    std::uint8_t code = response_code::list;
    std::uint8_t device_count = 0;
};

// The list response and the device-connect event describe a device with the
// same blocks; the tag keeps the two message kinds apart as types.
struct list_tag;
struct device_tag;

template <typename Tag>
struct basic_header_block {
    fixed_serial serial{};
    std::uint8_t firmware_version_major = 0;
    std::uint8_t firmware_version_minor = 0;
    std::uint8_t device_port = 0;
    unaligned<std::uint32_t> flags;
    std::uint8_t channel_count = 0;
    std::uint8_t name_len = 0;
};

template <typename Tag>
struct basic_channel_block {
    unaligned<std::uint16_t> channel_type;
};

// Six IEEE 754 binary64 bit patterns: points (x0, y0), (x1, y1), (x2, y2); NaN marks an unset point.
template <typename Tag>
struct basic_calpoints {
    unaligned<std::uint64_t> x0;
    unaligned<std::uint64_t> y0;
    unaligned<std::uint64_t> x1;
    unaligned<std::uint64_t> y1;
    unaligned<std::uint64_t> x2;
    unaligned<std::uint64_t> y2;
};

using list_device_header_block_payload = basic_header_block<list_tag>;
using device_header_block_payload = basic_header_block<device_tag>;
using list_channel_block_payload = basic_channel_block<list_tag>;
using device_channel_block_payload = basic_channel_block<device_tag>;
using list_calpoints_payload = basic_calpoints<list_tag>;
using device_calpoints_payload = basic_calpoints<device_tag>;

// Subscribe (code 2) and unsubscribe (code 3) responses; error 0 is success.
template <std::uint8_t Code>
struct basic_subscription {
    std::uint8_t code = Code;
    std::uint8_t error = 0;
    fixed_serial serial{};
};

using subscribe_payload = basic_subscription<response_code::subscribe>;
using unsubscribe_payload = basic_subscription<response_code::unsubscribe>;

// Data response (code 4) and device-connect event (code 5): the code and a
// 64-bit word that is passed on uninterpreted.
template <std::uint8_t Code>
struct basic_word_payload {
    std::uint8_t code = Code;
    unaligned<std::uint64_t> word;
};

using data_payload = basic_word_payload<response_code::data>;
using device_connect_payload = basic_word_payload<response_code::device_connect>;

struct device_disconnect_payload {
    std::uint8_t code = response_code::device_disconnect;
    unaligned<std::uint64_t> word;
    fixed_serial serial{};
};

struct data_device_block_payload {
    fixed_serial serial{};
};

// One channel value in the layout of ostrel::protocol::quantity: unit code,
// kind (0 float, 1 unsigned, 2 signed, 3 error) and the 4-byte value; after
// swap_bytes the six bytes can be copied into a quantity unchanged.
struct data_channel_block_payload {
    std::uint8_t unit = 0;
    std::uint8_t type = 0;
    unaligned<std::uint32_t> value;
};

// The UDP discovery answer; the hub's name follows it in the same datagram.
struct discovery_payload {
    unaligned<std::uint16_t> magic;
    std::array<std::uint8_t, 4> reserved{};
    std::uint8_t device_count = 0;
    fixed_serial serial{};
    std::uint8_t name_len = 0;
};

} // namespace responses

// ---- sizes and offsets of the wire ------------------------------------------

#define OSTREL_VARNHOLT_FIELD(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "::" #field " must lie at offset " #offset)

static_assert(sizeof(unaligned<std::uint64_t>) == 8 && alignof(unaligned<std::uint64_t>) == 1);

static_assert(sizeof(requests::hello_payload) == 4);
OSTREL_VARNHOLT_FIELD(requests::hello_payload, first, 2);
OSTREL_VARNHOLT_FIELD(requests::hello_payload, second, 3);
static_assert(sizeof(requests::subscribe_payload) == 7);
static_assert(sizeof(requests::discovery_payload) == 5);
OSTREL_VARNHOLT_FIELD(requests::discovery_payload, magic, 1);

static_assert(sizeof(responses::hello_payload) == 13);
OSTREL_VARNHOLT_FIELD(responses::hello_payload, serial, 5);
OSTREL_VARNHOLT_FIELD(responses::hello_payload, name_len, 12);
static_assert(sizeof(responses::list_payload) == 2);
static_assert(sizeof(responses::list_device_header_block_payload) == 16);
static_assert(sizeof(responses::device_header_block_payload) == 16);
OSTREL_VARNHOLT_FIELD(responses::list_device_header_block_payload, device_port, 9);
OSTREL_VARNHOLT_FIELD(responses::list_device_header_block_payload, flags, 10);
OSTREL_VARNHOLT_FIELD(responses::list_device_header_block_payload, channel_count, 14);
OSTREL_VARNHOLT_FIELD(responses::list_device_header_block_payload, name_len, 15);
static_assert(sizeof(responses::list_channel_block_payload) == 2);
static_assert(sizeof(responses::device_channel_block_payload) == 2);
static_assert(sizeof(responses::list_calpoints_payload) == 48);
static_assert(sizeof(responses::device_calpoints_payload) == 48);
OSTREL_VARNHOLT_FIELD(responses::list_calpoints_payload, y2, 40);
static_assert(sizeof(responses::subscribe_payload) == 9);
static_assert(sizeof(responses::unsubscribe_payload) == 9);
OSTREL_VARNHOLT_FIELD(responses::subscribe_payload, error, 1);
OSTREL_VARNHOLT_FIELD(responses::subscribe_payload, serial, 2);
static_assert(sizeof(responses::data_payload) == 9);
static_assert(sizeof(responses::device_connect_payload) == 9);
OSTREL_VARNHOLT_FIELD(responses::data_payload, word, 1);
static_assert(sizeof(responses::device_disconnect_payload) == 16);
OSTREL_VARNHOLT_FIELD(responses::device_disconnect_payload, word, 1);
OSTREL_VARNHOLT_FIELD(responses::device_disconnect_payload, serial, 9);
static_assert(sizeof(responses::data_device_block_payload) == 7);
static_assert(sizeof(responses::data_channel_block_payload) == 6);
OSTREL_VARNHOLT_FIELD(responses::data_channel_block_payload, value, 2);
static_assert(sizeof(responses::discovery_payload) == 15);
OSTREL_VARNHOLT_FIELD(responses::discovery_payload, device_count, 6);
OSTREL_VARNHOLT_FIELD(responses::discovery_payload, serial, 7);
OSTREL_VARNHOLT_FIELD(responses::discovery_payload, name_len, 14);

#undef OSTREL_VARNHOLT_FIELD

// ---- byte order ----------------------------------------------------------------
// The wire is big-endian and the host little-endian, so one operation serves
// both directions: a copy with every multi-byte integer field reversed.

namespace detail {
// For the records whose only multi-byte field is the magic.
template <typename Record>
Record magic_reversed(const Record& r) noexcept {
    auto out = r;
    out.magic = r.magic.reversed();
    return out;
}
} // namespace detail

inline requests::hello_payload swap_bytes(const requests::hello_payload& r) noexcept {
    return detail::magic_reversed(r);
}
inline requests::discovery_payload swap_bytes(const requests::discovery_payload& r) noexcept {
    return detail::magic_reversed(r);
}
inline responses::discovery_payload swap_bytes(const responses::discovery_payload& r) noexcept {
    return detail::magic_reversed(r);
}

template <typename Tag>
responses::basic_header_block<Tag> swap_bytes(const responses::basic_header_block<Tag>& r) noexcept {
    auto out = r;
    out.flags = r.flags.reversed();
    return out;
}

template <typename Tag>
responses::basic_channel_block<Tag> swap_bytes(const responses::basic_channel_block<Tag>& r) noexcept {
    return {r.channel_type.reversed()};
}

template <typename Tag>
responses::basic_calpoints<Tag> swap_bytes(const responses::basic_calpoints<Tag>& r) noexcept {
    return {r.x0.reversed(), r.y0.reversed(), r.x1.reversed(), r.y1.reversed(), r.x2.reversed(), r.y2.reversed()};
}

template <std::uint8_t Code>
responses::basic_word_payload<Code> swap_bytes(const responses::basic_word_payload<Code>& r) noexcept {
    return {r.code, r.word.reversed()};
}

inline responses::device_disconnect_payload swap_bytes(const responses::device_disconnect_payload& r) noexcept {
    return {r.code, r.word.reversed(), r.serial};
}

inline responses::data_channel_block_payload swap_bytes(const responses::data_channel_block_payload& r) noexcept {
    return {r.unit, r.type, r.value.reversed()};
}

// True when every bit of mask is set in flags (so mask 0 is always true).
inline bool has_flag(const std::uint32_t& flags, const std::uint32_t& mask) noexcept { return (flags & mask) == mask; }

} // namespace ostrel::varnholt

// Fields format as their value.
template <typename T>
struct fmt::formatter<ostrel::varnholt::unaligned<T>> : fmt::formatter<T> {
    template <typename Context>
    auto format(const ostrel::varnholt::unaligned<T>& field, Context& context) const {
        return fmt::formatter<T>::format(field.get(), context);
    }
};
