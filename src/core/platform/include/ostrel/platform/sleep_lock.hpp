#pragma once

// A systemd-logind inhibitor lock ("sleep:idle", mode "block"): held while
// the descriptor is open.

#include <string>

namespace ostrel::platform {

class sleep_lock {
public:
    sleep_lock() = default;
    ~sleep_lock();
    sleep_lock(const sleep_lock&) = delete;
    sleep_lock& operator=(const sleep_lock&) = delete;

    // Takes the lock; false with error set when the system bus or logind refuse.
    bool acquire(std::string& error);
    // Closes the lock's descriptor, if any.
    void release();
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

} // namespace ostrel::platform
