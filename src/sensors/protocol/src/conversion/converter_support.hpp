/*
 * Gives every raw converter the same building blocks: writing the unit and a value or error into
 * the output quantity, decoding fixed-width fields of either byte order, and early-return checks
 * for lengths and pointers. A converter calls write_unit first, so the unit is set even when the
 * call fails, then the length macro, then the pointer macros, then decodes and stores. The store
 * helpers return true and store_error returns false, so a converter can end with `return
 * store_...` and its bool tells the caller whether out holds a value. The macros contain `return`,
 * so they only work inside a bool function with a quantity to write to.
 */
#pragma once

// Shared pieces of the raw converters: writing the output quantity, reading
// multi-byte fields, and the contract's length and pointer checks. The checks
// are macros so that every log line names the converter's own line.

#include <bit>
#include <cstdint>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol::conversion_detail {

inline void write_unit(quantity& out, unit u) { out.unit = u; }

// Returning true here lets converters forward the result directly.
inline bool store_float(quantity& out, float value) {
    out.set_float(value);
    return true;
}

inline bool store_unsigned(quantity& out, std::uint32_t value) {
    out.set_uint(value);
    return true;
}

inline bool store_signed(quantity& out, std::int32_t value) {
    out.set_int(value);
    return true;
}

// Returns false, so a failed check can be written as `return store_error(...)`.
inline bool store_error(quantity& out, quantity_error code) {
    out.set_error(code);
    return false;
}

// Bytes are widened before shifting, so the result is always in 0..65535; for example 0x01 0xF4
// gives 500.
inline std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }

// Goes through int16 to get two's complement: 0xFF 0xFE reads as 65534 and becomes -2.
inline std::int32_t be16_signed(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(be16(p)));
}

inline std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[1]) << 8 | p[0]; }

inline std::uint32_t be24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// Bit 23 is the sign; subtracting 2^24 maps 0xFF 0xFF 0xFF (16777215) to -1 and 0x80 0x00 0x00 to
// -8388608.
inline std::int32_t be24_signed(const std::uint8_t* p) {
    const auto v = static_cast<std::int32_t>(be24(p));
    return (v & 0x800000) != 0 ? v - 0x1000000 : v;
}

inline std::uint32_t le24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Byte 0 is least significant; 0x00 0x00 0xC8 0x43 gives 0x43C80000.
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Reinterprets the 32 bits without numeric conversion, so 0x43C80000 becomes 400.0f and NaN or
// infinity patterns pass through as they are.
inline float float_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

} // namespace ostrel::protocol::conversion_detail

// Contract step 2 for converters without calibration bytes: at least N bytes.
#define OSTREL_REQUIRE_RAW(out, raw_size, N)                                                                         \
    do {                                                                                                             \
        if ((raw_size) < (N)) {                                                                                      \
            OSTREL_TRACE("invalid raw data length: raw({}), expected raw(" #N ")", static_cast<unsigned>(raw_size)); \
            return ::ostrel::protocol::conversion_detail::store_error(                                               \
                out, ::ostrel::protocol::quantity_error::invalid_data);                                              \
        }                                                                                                            \
    } while (false)

// Contract step 2 for the chips that need exactly N bytes.
#define OSTREL_REQUIRE_RAW_EXACTLY(out, raw_size, N)                                                                 \
    do {                                                                                                             \
        if ((raw_size) != (N)) {                                                                                     \
            OSTREL_TRACE("invalid raw data length: raw({}), expected raw(" #N ")", static_cast<unsigned>(raw_size)); \
            return ::ostrel::protocol::conversion_detail::store_error(                                               \
                out, ::ostrel::protocol::quantity_error::invalid_data);                                              \
        }                                                                                                            \
    } while (false)

// Contract step 2 for converters with calibration bytes: one test of both counts.
#define OSTREL_REQUIRE_RAW_AND_CAL(out, raw_size, cal_size, N, M)                                                     \
    do {                                                                                                              \
        if ((raw_size) < (N) || (cal_size) < (M)) {                                                                   \
            OSTREL_TRACE("invalid raw or calibration data length: raw({}) cal({}), expected raw(" #N ") cal(" #M ")", \
                         static_cast<unsigned>(raw_size), static_cast<unsigned>(cal_size));                           \
            return ::ostrel::protocol::conversion_detail::store_error(                                                \
                out, ::ostrel::protocol::quantity_error::invalid_data);                                               \
        }                                                                                                             \
    } while (false)

// Contract step 3.
#define OSTREL_REQUIRE_POINTER(out, pointer, message)                   \
    do {                                                                \
        if ((pointer) == nullptr) {                                     \
            OSTREL_TRACE(message);                                      \
            return ::ostrel::protocol::conversion_detail::store_error(  \
                out, ::ostrel::protocol::quantity_error::invalid_data); \
        }                                                               \
    } while (false)

// The check macros are wrapped in do/while(false) so each acts as one statement after an if, and
// #N turns the literal limit into text inside the trace message. Callers run the length check
// before these pointer checks, so a null pointer together with a short length is reported as a
// length error.
#define OSTREL_REQUIRE_RAW_DATA(out, raw) OSTREL_REQUIRE_POINTER(out, raw, "raw_data is null")
#define OSTREL_REQUIRE_CAL_DATA(out, cal) OSTREL_REQUIRE_POINTER(out, cal, "cal_data is null")
