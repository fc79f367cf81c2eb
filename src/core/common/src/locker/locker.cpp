/*
 * Wraps a pair of callbacks as lock and unlock steps. locker runs whichever action it holds and
 * does nothing for an empty one. try_locker counts as locked only after its lock action succeeds,
 * and its unlock runs the unlock action only then, so a repeated unlock, or one after a failed
 * lock, is a no-op. create_test_directory builds a locker whose lock empties and recreates a
 * folder and whose unlock deletes it.
 */
#include "ostrel/common/locker.hpp"

#include <filesystem>
#include <system_error>

namespace ostrel::common {

locker::locker(std::function<void()> lock_action, std::function<void()> unlock_action)
    : lock_(std::move(lock_action)), unlock_(std::move(unlock_action)) {}

void locker::lock() {
    if (lock_) {
        lock_();
    }
}

void locker::unlock() {
    if (unlock_) {
        unlock_();
    }
}

try_locker::try_locker(std::function<bool()> lock_action, std::function<void()> unlock_action)
    : lock_(std::move(lock_action)), unlock_(std::move(unlock_action)) {}

bool try_locker::lock() {
    // An empty lock action counts as success, so locked becomes true without anything being run.
    if (lock_ && !lock_()) {
        return false;
    }
    locked = true;
    return true;
}

void try_locker::unlock() {
    if (!locked) {
        return;
    }
    if (unlock_) {
        unlock_();
    }
    locked = false;
}

locker create_test_directory(const std::string& name) {
    namespace stdfs = std::filesystem;
    // Each lambda holds its own copy of the path, so the returned locker does not depend on name.
    // Every filesystem error is rethrown as filesystem_error.
    auto fresh = [path = stdfs::path(name)] {
        std::error_code ec;
        stdfs::remove_all(path, ec);
        if (ec) {
            throw stdfs::filesystem_error("remove_all", path, ec);
        }
        stdfs::create_directories(path, ec);
        if (ec) {
            throw stdfs::filesystem_error("create_directories", path, ec);
        }
    };
    auto remove = [path = stdfs::path(name)] {
        std::error_code ec;
        const bool present = stdfs::exists(path, ec);
        if (ec) {
            throw stdfs::filesystem_error("exists", path, ec);
        }
        if (present) {
            stdfs::remove_all(path, ec);
            if (ec) {
                throw stdfs::filesystem_error("remove_all", path, ec);
            }
        }
    };
    return locker(std::move(fresh), std::move(remove));
}

} // namespace ostrel::common
