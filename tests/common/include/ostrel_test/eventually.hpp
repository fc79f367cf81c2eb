#pragma once

// Waiting for what a test can see only as a value, with no event to wait on.

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel_test {

// Whether `check` comes true within `bound`, looked at every 10 ms.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace ostrel_test
