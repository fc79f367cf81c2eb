/*
 * Holds a logind inhibitor lock that blocks sleep and idle actions while the measurement API is in
 * use. acquire calls login1's Inhibit method over the system bus and keeps a duplicate of the
 * returned descriptor in fd. The lock lasts as long as that descriptor is open, so release and the
 * destructor end it by closing it.
 */
#include "ostrel/platform/sleep_lock.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

// Five seconds, in the microseconds sd_bus_call expects.
constexpr std::uint64_t call_timeout_us = 5'000'000;

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

} // namespace

sleep_lock::~sleep_lock() { release(); }

bool sleep_lock::acquire(std::string& error) {
    // A second acquire while the lock is held does nothing and succeeds.
    if (fd >= 0) {
        return true;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        error = "unable to connect to the system bus: " + errno_text(r);
        return false;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0) {
        r = sd_bus_message_append(call, "ssss", "sleep:idle", program_invocation_short_name, "measurement API in use",
                                  "block");
    }
    if (r >= 0) {
        r = sd_bus_call(bus, call, call_timeout_us, &bus_error, &reply);
    }
    int received = -1;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "h", &received);
    }
    if (r >= 0) {
        // The descriptor belongs to the reply message; keep our own copy.
        fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            r = -errno;
        }
    }
    // Each step runs only while r is not negative, so r holds the first failure; a bus error
    // message is preferred over the errno text.
    if (r < 0) {
        error = "logind inhibitor lock refused: ";
        error += sd_bus_error_is_set(&bus_error) ? std::string(bus_error.message ? bus_error.message : bus_error.name)
                                                 : errno_text(r);
    }
    sd_bus_error_free(&bus_error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return fd >= 0;
}

void sleep_lock::release() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace ostrel::platform
