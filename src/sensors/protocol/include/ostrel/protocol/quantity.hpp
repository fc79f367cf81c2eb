#pragma once

// The value type of every channel reading: a unit code, a kind and four value
// bytes, 6 bytes with no padding. The value bytes sit unaligned, so they are
// only ever read and written through copies (the accessors below).

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/protocol/unit.hpp"

namespace ostrel::protocol {

enum class quantity_type : std::uint8_t {
    floating = 0,
    unsigned_integer = 1,
    signed_integer = 2,
    error = 3,
};

enum class quantity_error : std::int32_t {
    no_data = 1,
    saturated = 2,
    sensor_error = 3,
    probe_disconnected = 4,
    out_of_range = 5,
    invalid_data = 6,
    sensor_shorted = 7,
    unknown_chip = -1,
    tick = -2,
};

struct quantity {
    ::ostrel::protocol::unit unit{::ostrel::protocol::unit::unknown};
    quantity_type type{quantity_type::error};
    std::uint8_t value[4]{1, 0, 0, 0}; // host byte order; default: error no_data

    // The default quantity: unit unknown, type error, code no_data.
    quantity() = default;

    static quantity from_float(::ostrel::protocol::unit u, float v) noexcept {
        quantity q;
        q.unit = u;
        q.set_float(v);
        return q;
    }

    // Raw reads of the value bytes, whatever the type says.
    float float_value() const noexcept { return load<float>(); }
    std::uint32_t uint_value() const noexcept { return load<std::uint32_t>(); }
    std::int32_t int_value() const noexcept { return load<std::int32_t>(); }

    // Each setter also sets the matching type.
    void set_float(float v) noexcept { store(v, quantity_type::floating); }
    void set_uint(std::uint32_t v) noexcept { store(v, quantity_type::unsigned_integer); }
    void set_int(std::int32_t v) noexcept { store(v, quantity_type::signed_integer); }
    void set_error(quantity_error e) noexcept { store(static_cast<std::int32_t>(e), quantity_type::error); }

    bool is_error() const noexcept { return type == quantity_type::error; }

private:
    template <typename T>
    T load() const noexcept {
        static_assert(sizeof(T) == 4);
        T out;
        std::memcpy(&out, value, sizeof out);
        return out;
    }
    template <typename T>
    void store(T v, quantity_type t) noexcept {
        static_assert(sizeof(T) == 4);
        std::memcpy(value, &v, sizeof v);
        type = t;
    }
};

static_assert(sizeof(quantity) == 6, "quantity must stay 6 bytes");

// floating: the float widened; unsigned/signed/error: the integer (an error
// gives its code); any other type byte: quiet NaN.
double quantity_value(const quantity& q) noexcept;

// "quantity: unit({}), type({}) and value({})" for log lines; "unknown" for a bad type byte.
std::string quantity_to_string(const quantity& q);

// {"timestamp", "unit", "magnitude", "error"(errors and bad types only)}.
nlohmann::json quantity_to_json(const quantity& q, std::chrono::system_clock::time_point time);
// The same with the timestamp text already made (format_timestamp), for values that share one time.
nlohmann::json quantity_to_json(const quantity& q, std::string timestamp);

// "No Data", "Saturated", ... "Undefined Error" for codes outside the table.
std::string quantity_error_to_string(std::int32_t code);

} // namespace ostrel::protocol
