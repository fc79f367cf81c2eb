#pragma once

// Keeps the system (not the display) from sleeping while prevented.
// Used from one thread at a time (the sleep manager's executor).

#include "ostrel/platform/sleep_lock.hpp"

namespace ostrel::common {

class sleep_inhibitor {
public:
    sleep_inhibitor() = default;
    ~sleep_inhibitor();
    sleep_inhibitor(const sleep_inhibitor&) = delete;
    sleep_inhibitor& operator=(const sleep_inhibitor&) = delete;

    // Takes the request on a change of state only; logs "sleep prevented" at debug.
    void prevent();
    // Releases it on a change of state only; logs "sleep allowed" at debug.
    void allow();

    bool is_prevented() const { return prevented; }

private:
    bool prevented = false;
    platform::sleep_lock lock;
};

} // namespace ostrel::common
