// Converting and calibrating run for every channel of every reading: they must
// not allocate, and a warning the logger drops must not even be formatted.

// The replacement allocation functions below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "ostrel/protocol/calibration.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel_test/log_capture.hpp"

namespace {
// Incremented by every replaced operator new. Relaxed order is enough because only totals are
// compared.
std::atomic<long> allocations{0};
}

// Replaces the global operator new for the whole test program, so every heap allocation is
// counted. A size of 0 asks malloc for 1 byte, so the result is still a distinct pointer.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The array forms forward to the counted scalar forms, so each allocation counts once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete form calls free to match the malloc above.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ostrel::protocol;

// Runs the work and returns how many allocations it made.
template <typename Work>
long allocations_of(Work&& work) {
    // Any other thread that allocates during work is counted too.
    const long before = allocations.load();
    work();
    return allocations.load() - before;
}

// Inputs expected to convert or calibrate without trouble, each run 100 times. sparse mixes
// default points with one real point.
void success_paths() {
    double out = 0;
    point converted;
    quantity counted;
    counted.unit = unit::ppm;
    counted.set_uint(1500);
    const points three{point(0, 1), point(1, 3), point(2, 7)};
    const points sparse{point{}, point(20, 20.5), point{}};
    for (int i = 0; i < 100; ++i) {
        convert_quantity(quantity::from_float(unit::kelvin, 300.0f + i), unit::fahrenheit, false);
        convert_quantity(counted, unit::percent, false);
        convert_value(out, i, unit::inch_of_mercury, unit::hectopascal, false);
        convert_value(out, i, unit::yard, unit::micrometer, false);
        convert_value(out, i, unit::megahertz, unit::rpm, false);
        convert_point(converted, point(i, i + 1), unit::celsius, unit::kelvin, false);
        convert_point(converted, point(i, i + 1), unit::relative_humidity, unit::relative_humidity, false);
        apply_user_calibration(quantity::from_float(unit::celsius, 21.3f), three);
        apply_user_calibration(counted, sparse);
        compute_calibration_coefficients(sparse);
    }
}

// Each of the 20 rounds leads to one "failed to convert quantity" warning and one "unable to
// convert invalid value" trace line, as the last test counts.
void dropped_warnings() {
    double out = 0;
    point converted;
    for (int i = 0; i < 20; ++i) {
        convert_quantity(quantity::from_float(unit::celsius, 1.0f), unit::pascal, false);
        convert_value(out, 1, unit::lux, unit::microwatt_per_square_centimeter, false);
        convert_value(out, 1, unit::ppm, unit::microgram_per_cubic_meter, false);
        convert_temperature(out, 1, unit::pascal, unit::celsius, false);
        convert_point(converted, point{}, unit::celsius, unit::kelvin, false);
        convert_point(converted, point(1, 2), unit::raw, unit::raw, false);
        apply_user_calibration(quantity::from_float(unit::celsius, 1.0f), points{point(1, 1), point{}, point{}});
        apply_user_calibration(quantity::from_float(unit::celsius, 1.0f), points{point(1, 1), point(1, 2), point{}});
    }
}

TEST(Allocations, NoneOnTheSuccessPath) {
    ostrel_test::log_capture log;
    // The success path allocates nothing and logs nothing.
    EXPECT_EQ(allocations_of(success_paths), 0);
    EXPECT_TRUE(log.entries().empty());
}

TEST(Allocations, DroppedWarningsAreNeverFormatted) {
    // At level err both the warnings and the trace lines are dropped, so any formatting would show
    // up as allocations.
    ostrel_test::log_capture log(spdlog::level::err);
    EXPECT_EQ(allocations_of(dropped_warnings), 0);
    EXPECT_TRUE(log.entries().empty());
}

TEST(Allocations, NoLoggerInstalled) {
    auto previous = ostrel::common::get_logger();
    // get_logger returns a reference, so reset leaves no logger installed. The previous one is put
    // back before the check.
    ostrel::common::get_logger().reset();
    const long made = allocations_of(dropped_warnings);
    ostrel::common::get_logger() = previous;
    EXPECT_EQ(made, 0);
}

TEST(Allocations, EnabledWarningsStillReachTheLog) {
    // At trace level every line passes, so the same inputs that allocate nothing above now reach
    // the log.
    ostrel_test::log_capture log(spdlog::level::trace);
    dropped_warnings();
    EXPECT_EQ(log.count("warning", "failed to convert quantity"), 20u);
    EXPECT_EQ(log.count("trace", "unable to convert invalid value"), 20u);
}

} // namespace
