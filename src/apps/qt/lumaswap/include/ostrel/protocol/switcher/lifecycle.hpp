#pragma once

// The rules the switcher's three managers share: one load, periods of at
// least 1 ms, a start only once loaded and only once. Not locked: load runs
// on the GUI thread before the manager's thread does, the rest on that thread.

#include <chrono>
#include <initializer_list>
#include <utility>

namespace ostrel::protocol::switcher {

struct lifecycle {
    using named_period = std::pair<const char*, std::chrono::milliseconds>;

    bool loaded = false;
    bool started = false;

    // False, with a warning, when already loaded or a period is below 1 ms.
    bool may_load(std::initializer_list<named_period> periods) const;
    // False, with a warning, before load and once started.
    bool may_start() const;
};

} // namespace ostrel::protocol::switcher
