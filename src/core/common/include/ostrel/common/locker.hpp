#pragma once

// Scope guards with the shape of a lockable: drive them with std::lock_guard
// (or call lock() right away and unlock() on every way out).

#include <functional>
#include <string>

namespace ostrel::common {

class locker {
public:
    locker(std::function<void()> lock_action, std::function<void()> unlock_action);
    locker(locker&&) noexcept = default;
    locker& operator=(locker&&) noexcept = default;
    locker(const locker&) = delete;
    locker& operator=(const locker&) = delete;
    ~locker() = default;

    // Runs the lock action when set.
    void lock();
    // Runs the unlock action when set.
    void unlock();

private:
    std::function<void()> lock_;
    std::function<void()> unlock_;
};

class try_locker {
public:
    try_locker(std::function<bool()> lock_action, std::function<void()> unlock_action);
    try_locker(try_locker&&) noexcept = default;
    try_locker& operator=(try_locker&&) noexcept = default;
    try_locker(const try_locker&) = delete;
    try_locker& operator=(const try_locker&) = delete;
    ~try_locker() = default;

    // False when the lock action is set and returns false; otherwise locked.
    bool lock();
    // Runs the unlock action only while locked.
    void unlock();

private:
    std::function<bool()> lock_;
    std::function<void()> unlock_;
    bool locked = false;
};

// lock(): replace whatever is at name by a fresh empty directory;
// unlock(): remove it again. Failures throw std::filesystem::filesystem_error.
locker create_test_directory(const std::string& name);

} // namespace ostrel::common
