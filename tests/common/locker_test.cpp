/*
 * Checks three lock-like helpers. `locker` runs a lock action and an unlock action each time
 * `lock()` or `unlock()` is called, with no held state. `try_locker` has a lock action that
 * returns whether it succeeded, and it remembers whether it is held so that its unlock action runs
 * once per successful lock. `create_test_directory` returns a locker that empties and recreates a
 * folder on `lock()` and removes it on `unlock()`.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "ostrel/common/locker.hpp"
#include "ostrel_test/temp_folder.hpp"

using ostrel::common::locker;
using ostrel::common::try_locker;

TEST(Locker, RunsActionsOnlyOnRequest) {
    int locks = 0;
    int unlocks = 0;
    {
        // Building and destroying a locker runs neither action, so destruction never unlocks.
        locker l([&] { ++locks; }, [&] { ++unlocks; });
    }
    EXPECT_EQ(locks + unlocks, 0);

    locker l([&] { ++locks; }, [&] { ++unlocks; });
    l.unlock(); // without a lock first: runs anyway
    EXPECT_EQ(unlocks, 1);

    // Null actions turn `lock()` and `unlock()` into no-ops that do not throw.
    locker empty(nullptr, nullptr);
    EXPECT_NO_THROW(empty.lock());
    EXPECT_NO_THROW(empty.unlock());

    // Moved-in actions go with the move.
    locker moved(nullptr, nullptr);
    moved = std::move(l);
    moved.lock();
    // The count reaches 1 because the lock action moved out of `l` still increments the same
    // counter.
    EXPECT_EQ(locks, 1);
}

TEST(Locker, LockGuardUnlocksOnException) {
    std::vector<std::string> events;
    locker l([&] { events.push_back("lock"); }, [&] { events.push_back("unlock"); });
    try {
        // `std::lock_guard` accepts the locker because it has `lock()` and `unlock()`; the guard's
        // destructor unlocks during unwinding, so "unlock" comes before "caught".
        std::lock_guard guard(l);
        events.push_back("work");
        throw std::runtime_error("fail");
    } catch (const std::runtime_error&) {
        events.push_back("caught");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"lock", "work", "unlock", "caught"}));

    // An exception thrown by the lock action propagates out of `lock()`.
    locker throwing([] { throw std::logic_error("no"); }, nullptr);
    EXPECT_THROW(throwing.lock(), std::logic_error);
}

TEST(TryLocker, UnlockRunsOnlyAfterSuccessfulLock) {
    int unlocks = 0;
    bool grant = false;
    try_locker t([&] { return grant; }, [&] { ++unlocks; });

    EXPECT_FALSE(t.lock());
    t.unlock();
    EXPECT_EQ(unlocks, 0);

    grant = true;
    EXPECT_TRUE(t.lock());
    EXPECT_TRUE(t.lock()); // no count
    t.unlock();
    t.unlock();
    // Held state is a flag, not a count: the second `lock()` adds nothing, and the second
    // `unlock()` finds it released and runs no action.
    EXPECT_EQ(unlocks, 1);

    // A failed lock while locked keeps the lock held.
    EXPECT_TRUE(t.lock());
    grant = false;
    // A failed lock while held returns false but leaves the lock held, so the `unlock()` after it
    // still runs the action.
    EXPECT_FALSE(t.lock());
    t.unlock();
    EXPECT_EQ(unlocks, 2);

    // A null try action counts as a successful lock.
    try_locker no_action(nullptr, [&] { ++unlocks; });
    EXPECT_TRUE(no_action.lock());
    no_action.unlock();
    EXPECT_EQ(unlocks, 3);

    {
        try_locker dropped(nullptr, [&] { ++unlocks; });
        EXPECT_TRUE(dropped.lock());
    }
    // Destroying a held `try_locker` does not run its unlock action, so the count stays 3.
    EXPECT_EQ(unlocks, 3);
}

TEST(TestDirectory, CreatesFreshAndRemoves) {
    ostrel_test::temp_folder dir;
    const auto path = dir / "scratch";
    std::filesystem::create_directories(path / "old");
    ostrel_test::write_bytes(path / "old" / "file", "x");

    // The folder already holds "old/file", and `lock()` leaves it existing and empty; a second
    // `unlock()` after removal does not throw.
    auto l = ostrel::common::create_test_directory(path.string());
    l.lock();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::is_empty(path));
    l.unlock();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NO_THROW(l.unlock());

    // A regular file as a parent: a file-system error naming the failed step and the path.
    ostrel_test::write_bytes(dir / "plain", "x");
    const auto under_file = dir / "plain" / "sub";
    // With a regular file as the parent, `lock()` throws `filesystem_error` whose `path1` is the
    // requested path and whose text names `remove_all`.
    auto bad = ostrel::common::create_test_directory(under_file.string());
    try {
        bad.lock();
        FAIL() << "no error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.path1(), under_file);
        EXPECT_NE(std::string(e.what()).find("remove_all"), std::string::npos) << e.what();
    }
}
