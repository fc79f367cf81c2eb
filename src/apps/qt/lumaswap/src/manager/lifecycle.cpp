/*
 * Guards the load-then-start order that the managers share. may_load refuses a second load, or any
 * named period under 1 ms. may_start refuses until loaded and again once started. Each refusal
 * logs a warning, and callers set the flags themselves.
 */
#include "ostrel/protocol/switcher/lifecycle.hpp"

#include <fmt/chrono.h>

#include "ostrel/common/log.hpp"

namespace ostrel::protocol::switcher {

bool lifecycle::may_load(std::initializer_list<named_period> periods) const {
    if (loaded) {
        OSTREL_WARN("cannot load: already loaded");
        return false;
    }
    for (const auto& [name, period] : periods) {
        if (period < std::chrono::milliseconds(1)) {
            OSTREL_WARN("{}({}) is smaller than minimum(1ms)", name, period);
            return false;
        }
    }
    return true;
}

bool lifecycle::may_start() const {
    if (!loaded) {
        OSTREL_WARN("not loaded: skipping...");
        return false;
    }
    if (started) {
        OSTREL_WARN("already started: skipping...");
        return false;
    }
    return true;
}

} // namespace ostrel::protocol::switcher
