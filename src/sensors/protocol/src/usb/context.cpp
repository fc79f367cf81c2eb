/*
 * Owns a libusb context and pumps its events in bounded passes. Each process_events pass runs
 * every registered pre hook, handles libusb events while add_transfer and remove_transfer report
 * outstanding transfers, then finish_pass runs the post hooks and destroys the device handles
 * queued by defer_release. Hooks are read by index and copied, because a hook may change the hook
 * list while it runs. exchange_driver_held is the only shown code that locks its own mutex.
 */
#include "ostrel/protocol/usb/context.hpp"

#include <mutex>

#include <libusb.h>

#include "ostrel/common/locker.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/utils.hpp"

namespace ostrel::protocol::usb {

context::context(std::chrono::milliseconds max_duration, std::chrono::microseconds events_processing_timeout)
    : libusb_max_duration(max_duration),
      libusb_events_processing_timeout(events_processing_timeout),
      libusb_ctx(create_context()) {}

context::~context() = default;

// If libusb_init fails, this still returns a shared_ptr, but it holds null. The deleter checks for
// null because shared_ptr calls the deleter even on a null pointer.
std::shared_ptr<libusb_context> context::create_context() {
    libusb_context* raw = nullptr;
    const int result = libusb_init(&raw);
    if (result < 0) {
        OSTREL_WARN("failed to initialize libusb context with error_name({})", libusb_error_name(result));
        raw = nullptr;
    }
    return std::shared_ptr<libusb_context>(raw, [](libusb_context* c) {
        if (c) {
            libusb_exit(c);
        }
    });
}

// Returns false only when libusb_handle_events_timeout reports an error. Hitting the max duration
// with transfers still live returns true, and so does having no live transfers. The loop stops at
// whichever comes first: the deadline, a zero transfer count, or an error.
bool context::process_events() {
    const auto start = std::chrono::steady_clock::now();
    bool result = true;
    {
        // The first lambda runs every pre hook and the second calls finish_pass. The lock_guard on
        // pass covers the whole event loop.
        ostrel::common::locker pass(
            [this] {
                // By index and by copy: a hook may register another client.
                for (std::size_t i = 0; i < hooks.size(); ++i) {
                    auto pre = hooks[i].pre;
                    if (pre) {
                        pre();
                    }
                }
            },
            [this] { finish_pass(); });
        std::lock_guard guard(pass);

        const auto deadline = start + libusb_max_duration;
        // libusb rejects a wait whose microseconds field is one second or more.
        const auto wait_seconds = std::chrono::duration_cast<std::chrono::seconds>(libusb_events_processing_timeout);
        timeval wait{};
        // Splits the timeout into seconds and microseconds; for example, 1,500,000 µs becomes
        // tv_sec 1 and tv_usec 500000.
        wait.tv_sec = static_cast<decltype(wait.tv_sec)>(wait_seconds.count());
        wait.tv_usec = static_cast<decltype(wait.tv_usec)>((libusb_events_processing_timeout - wait_seconds).count());
        while (true) {
            if (std::chrono::steady_clock::now() >= deadline) {
                OSTREL_TRACE("process event finished, but with some pending transfers({})", live_transfers);
                break;
            }
            if (live_transfers == 0) {
                OSTREL_DEBUG("skipping libusb handle events since there is no active transfers");
                break;
            }
            // Takes a fresh copy on every call, so each wait starts from the full timeout.
            timeval tv = wait;
            const int r = libusb_handle_events_timeout(libusb_ctx.get(), &tv);
            if (r < 0) {
                OSTREL_WARN("libusb_handle_events failed: {}", libusb_error_name(r));
                result = false;
                break;
            }
        }
    }
    return result;
}

void context::finish_pass() {
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        auto post = hooks[i].post;
        if (post) {
            post();
        }
    }
    // Dropped outside libusb's event handling: the last reference may close the device.
    auto releases = std::move(deferred_releases);
    // Clearing the moved-from member leaves it empty before the old handles are destroyed. A
    // defer_release made during their destruction lands in the member and waits for the next pass.
    deferred_releases.clear();
    releases.clear();
}

void context::clear_registrations() {
    // Uses the same move-then-clear order as finish_pass: hooks is already empty when the old
    // entries are destroyed.
    auto dropped = std::move(hooks);
    hooks.clear();
    dropped.clear();
}

void context::add_transfer() { ++live_transfers; }

void context::remove_transfer() {
    // An unmatched removal leaves the count at zero instead of taking it below zero.
    if (live_transfers > 0) {
        --live_transfers;
    }
}

void context::defer_release(std::shared_ptr<device_handle> handle) { deferred_releases.push_back(std::move(handle)); }

// Stores now in place of the current set under driver_held_mutex and returns the previous set.
std::set<std::string> context::exchange_driver_held(std::set<std::string> now) {
    std::lock_guard lock(driver_held_mutex);
    std::swap(driver_held, now);
    return now;
}

} // namespace ostrel::protocol::usb
