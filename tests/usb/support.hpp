#pragma once

// Shared pieces of the USB protocol tests: a captured log, a context on the
// emulated bus and helpers that run passes until something happened.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/utils.hpp"
#include "ostrel/testbed/usb_testbed.hpp"

namespace usbtest {

using namespace std::chrono_literals;
namespace usb = ostrel::protocol::usb;
namespace tb = ostrel::testbed;

struct log_line {
    spdlog::level::level_enum level;
    std::string text;
};

// Collects every log message (trace and up) for the test to inspect.
class capture_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<log_line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<log_line> lines_;
};

class usb_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<capture_sink>();
        auto logger = std::make_shared<spdlog::logger>("usb-test", sink);
        logger->set_level(spdlog::level::trace);
        ostrel::common::get_logger() = logger;
        // Throws without the preload library: the test fails instead of passing on an empty bus.
        bed = std::make_unique<tb::usb_testbed>();
    }

    void TearDown() override {
        if (ctx) {
            // Hooks may refer to the test body's locals: drop them first. Transfers
            // still in flight hold the context and keep their device open.
            ctx->clear_registrations();
            EXPECT_EQ(ctx->get_live_transfers(), 0u) << "transfers left in flight";
            pass_until([this] { return ctx->get_live_transfers() == 0; }, 5000ms);
        }
        handles.clear();
        ctx.reset();
        bed.reset();
        ostrel::common::get_logger().reset();
    }

    void make_context(std::chrono::milliseconds budget = 200ms, std::chrono::microseconds wait = 0us) {
        ctx = std::make_shared<usb::context>(budget, wait);
    }

    // Plugs a device in and waits until libusb lists it; returns its handle.
    std::shared_ptr<usb::device_handle> plug(const tb::device_config& config,
                                             std::shared_ptr<tb::fake_device>* out = nullptr) {
        auto dev = bed->add_device(config);
        if (out) {
            *out = dev;
        }
        std::shared_ptr<usb::device_handle> found;
        tb::usb_testbed::wait_for([&] {
            for (auto& h : usb::list_devices(ctx, {})) {
                if (libusb_get_device_address(h->get_device()) == config.address) {
                    found = h;
                    return true;
                }
            }
            return false;
        });
        if (found) {
            handles.push_back(found);
        }
        return found;
    }

    // Runs passes until pred holds (bounded); true when it held.
    bool pass_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = 3000ms) {
        return tb::usb_testbed::wait_for(
            [&] {
                ctx->process_events();
                return pred();
            },
            bound);
    }

    bool logged(spdlog::level::level_enum level, const std::string& text) {
        for (auto& l : sink->lines()) {
            if (l.level == level && l.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    bool logged_any(const std::string& text) {
        for (auto& l : sink->lines()) {
            if (l.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<capture_sink> sink;
    std::unique_ptr<tb::usb_testbed> bed;
    std::shared_ptr<usb::context> ctx;
    std::vector<std::shared_ptr<usb::device_handle>> handles;
};

// A supported sensor on bus 1 with the given address.
inline tb::device_config sensor(std::uint8_t address = 5, std::string serial = "1234567") {
    tb::device_config c;
    c.address = address;
    c.serial = std::move(serial);
    c.port_path = {address};
    return c;
}

} // namespace usbtest
