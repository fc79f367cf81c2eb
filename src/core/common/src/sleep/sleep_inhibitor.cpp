#include "ostrel/common/sleep_inhibitor.hpp"

#include <atomic>

#include "ostrel/common/log.hpp"

namespace ostrel::common {

namespace {
// Machines without a system bus (containers, CI) fail every time; say so once.
std::atomic_flag failure_reported = ATOMIC_FLAG_INIT;
} // namespace

sleep_inhibitor::~sleep_inhibitor() { allow(); }

void sleep_inhibitor::prevent() {
    if (prevented) {
        return;
    }
    std::string error;
    if (!lock.acquire(error) && !failure_reported.test_and_set()) {
        OSTREL_WARN("unable to keep the system awake: {}", error);
    }
    prevented = true;
    OSTREL_DEBUG("sleep prevented");
}

void sleep_inhibitor::allow() {
    if (!prevented) {
        return;
    }
    lock.release();
    prevented = false;
    OSTREL_DEBUG("sleep allowed");
}

} // namespace ostrel::common
