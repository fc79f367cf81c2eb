/*
 * Checks two platform helpers. Setting a thread name changes only the calling thread and cuts the
 * name to 15 bytes. The sleep inhibitor asks the system for a change only when its state actually
 * flips, and logs each change at debug level.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/common/sleep_inhibitor.hpp"
#include "ostrel/common/thread.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel_test/log_capture.hpp"

// "usb execution thread" has 20 bytes, so the name read back keeps only the first 15: "usb
// execution t". The final check shows that the main thread's name was left alone.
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
    EXPECT_NE(ostrel::platform::current_thread_name(), "ws thread");
}

TEST(SleepInhibitor, SystemRequestOnlyOnAChangeOfState) {
    ostrel_test::log_capture logs;
    {
        ostrel::common::sleep_inhibitor inhibitor;
        inhibitor.allow(); // never prevented: nothing
        EXPECT_TRUE(logs.entries().empty());

        inhibitor.prevent();
        inhibitor.prevent();
        EXPECT_TRUE(inhibitor.is_prevented());
        inhibitor.allow();
        inhibitor.allow();
        inhibitor.prevent();
        // Destroyed while preventing: allows again.
    }
    std::vector<std::string> messages;
    for (const auto& e : logs.entries()) {
        // Keeps only debug entries, so a warning about a refused system request does not disturb
        // the expected sequence.
        if (e.rfind("debug|", 0) == 0) {
            messages.push_back(e);
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"debug|sleep prevented", "debug|sleep allowed",
                                                  "debug|sleep prevented", "debug|sleep allowed"}));
    // Where no logind is reachable (containers, CI) the refusal is reported once and the service carries on.
    EXPECT_LE(logs.count("warning", "unable to keep the system awake: "), 1u);
}
