/*
 * Checks that set_thread_name renames only the calling thread and cuts a 20-byte name to its first
 * 15 bytes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/common/thread.hpp"
#include "ostrel/platform/thread.hpp"

TEST(ThreadName, NamesTheCallingThreadCutTo15Bytes) {
    std::string short_name;
    std::string long_name;
    std::thread worker([&] {
        ostrel::common::set_thread_name("usb execution thread");
        long_name = ostrel::platform::current_thread_name();
        ostrel::common::set_thread_name("ws thread");
        short_name = ostrel::platform::current_thread_name();
    });
    worker.join();
    EXPECT_EQ(long_name, "usb execution t");
    EXPECT_EQ(short_name, "ws thread");
    // The main thread keeps its own name.
    EXPECT_NE(ostrel::platform::current_thread_name(), "ws thread");
}
