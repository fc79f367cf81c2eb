/*
 * Helpers for the conversion tests that build byte inputs and check conversion outputs. Byte
 * vectors come from hex text, from a float's little-endian bytes, or from joining other vectors.
 * log_capture swaps the shared logger for one that writes only message text into a string, and
 * puts the previous logger back when it is destroyed. expected records one of five outcomes, and
 * expect_quantity checks a quantity's unit, type tag and value against it.
 */
#pragma once

// Helpers shared by the conversion tests: byte strings, captured log lines,
// and the comparison of a quantity against an expected reading.

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/quantity.hpp"

namespace ostrel::test {

using bytes = std::vector<std::uint8_t>;

// "00 32 FF" -> {0x00, 0x32, 0xFF}
inline bytes hex(const std::string& text) {
    bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // Tokens are split on whitespace and each is read in base 16, so "0x1f" and "1f" both give
        // 0x1F. A token that is not hex throws std::invalid_argument, and the cast keeps only the
        // low byte, so "1FF" gives 0xFF.
        out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

inline bytes le_float(float value) {
    // The float's bits are taken as an integer and written lowest byte first whatever the host
    // order: 1.0f, bits 0x3F800000, gives {0x00, 0x00, 0x80, 0x3F}.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Installs a logger that keeps every line's message text for the test's lifetime.
class log_capture {
public:
    // The pattern %v writes each message without time or level, so count() matches message text
    // alone. Lines below the given level never reach the stream.
    explicit log_capture(spdlog::level::level_enum level = spdlog::level::trace) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(level);
        previous_ = common::get_logger();
        common::get_logger() = logger;
    }
    ~log_capture() { common::get_logger() = previous_; }
    // Copying is deleted because the sink writes into this object's stream_, and each copy's
    // destructor would restore the saved logger again.
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string text() const { return stream_.str(); }
    void clear() { stream_.str({}); }
    std::size_t count(const std::string& needle) const {
        const auto all = text();
        std::size_t n = 0;
        // The search restarts one character after each hit, so overlapping matches count: "aa"
        // occurs twice in "aaa".
        for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// What a conversion should leave in its output.
struct expected {
    enum class kind { floating, unsigned_integer, signed_integer, error, nan };
    kind what;
    // Every kind is carried as a double. Any 32-bit integer converts exactly, and an error holds
    // its enumerator's number, which is compared against int_value().
    double value;
    double tolerance; // 0: exact float32 equality

    static expected f(double v, double tol = 0.0) { return {kind::floating, v, tol}; }
    static expected u(std::uint32_t v) { return {kind::unsigned_integer, static_cast<double>(v), 0.0}; }
    static expected i(std::int32_t v) { return {kind::signed_integer, static_cast<double>(v), 0.0}; }
    static expected err(protocol::quantity_error e) { return {kind::error, static_cast<double>(e), 0.0}; }
    static expected nan() { return {kind::nan, 0.0, 0.0}; }
};

inline void expect_quantity(const protocol::quantity& q, protocol::unit u, const expected& e) {
    using protocol::quantity_type;
    EXPECT_EQ(q.unit, u);
    switch (e.what) {
    case expected::kind::floating:
        // ASSERT_EQ returns from this helper on a type mismatch, so the accessor for the wrong
        // kind is never read. The unit check above has already been recorded.
        ASSERT_EQ(q.type, quantity_type::floating);
        // With zero tolerance the expected double is narrowed to float first, so a test can give a
        // double and still demand the exact float32 result.
        if (e.tolerance == 0.0) {
            EXPECT_EQ(q.float_value(), static_cast<float>(e.value));
        } else {
            EXPECT_NEAR(q.float_value(), e.value, e.tolerance);
        }
        break;
    case expected::kind::nan:
        ASSERT_EQ(q.type, quantity_type::floating);
        EXPECT_TRUE(std::isnan(q.float_value()));
        break;
    case expected::kind::unsigned_integer:
        ASSERT_EQ(q.type, quantity_type::unsigned_integer);
        EXPECT_EQ(q.uint_value(), static_cast<std::uint32_t>(e.value));
        break;
    case expected::kind::signed_integer:
        ASSERT_EQ(q.type, quantity_type::signed_integer);
        EXPECT_EQ(q.int_value(), static_cast<std::int32_t>(e.value));
        break;
    case expected::kind::error:
        ASSERT_EQ(q.type, quantity_type::error);
        EXPECT_EQ(q.int_value(), static_cast<std::int32_t>(e.value));
        break;
    }
}

} // namespace ostrel::test
