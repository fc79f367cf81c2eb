// The inhibitor lock against a private D-Bus daemon on which the test plays
// logind: it records each Inhibit call and hands out one end of a pipe, so
// the test can see when the service closes its lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <spawn.h>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "ostrel/common/sleep_inhibitor.hpp"
#include "ostrel/platform/sleep_lock.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/temp_folder.hpp"

// Passed to posix_spawnp so the daemon inherits the test's environment.
extern char** environ;

using namespace std::chrono_literals;

namespace {

// Runs dbus-daemon as a child process listening on a socket in a temporary folder. address is what
// bus clients connect to.
class private_bus {
public:
    private_bus() {
        address = "unix:path=" + (folder / "bus").string();
        const std::string listen = "--address=" + address;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), nullptr};
        // When the spawn fails, pid is -1: ready then returns false and the destructor skips the
        // kill.
        if (posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid = -1;
        }
    }
    // SIGTERM followed by waitpid, so the child is reaped before the folder goes away.
    ~private_bus() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The socket file appearing counts as ready. It is checked every 10 ms for up to 10 s.
    bool ready() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(folder / "bus")) {
            if (pid <= 0 || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    ostrel_test::temp_folder folder;
    std::string address;
    pid_t pid = -1;
};

// Serves org.freedesktop.login1.Manager.Inhibit on its own thread.
class fake_logind {
public:
    // Connects as a bus client, exports Inhibit on the login1 path and takes the login1 name. ok
    // is true only if all three succeed, and only then does the worker start.
    explicit fake_logind(const std::string& address) {
        sd_bus_new(&bus);
        sd_bus_set_address(bus, address.c_str());
        sd_bus_set_bus_client(bus, 1);
        ok = sd_bus_start(bus) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                      this) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
        if (ok) {
            worker = std::thread([this] { run(); });
        }
    }
    // The worker is joined before the bus is closed. The read ends kept in held are closed last.
    ~fake_logind() {
        stop = true;
        if (worker.joinable()) {
            worker.join();
        }
        sd_bus_flush_close_unref(bus);
        for (int fd : held) {
            close(fd);
        }
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    // True once every copy of the descriptor handed out by call n is closed.
    bool released(std::size_t n, std::chrono::milliseconds limit) {
        int fd = -1;
        {
            std::lock_guard lock(mutex);
            // A call number not recorded yet means there is no lock to check.
            if (n >= held.size()) {
                return false;
            }
            fd = held[n];
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        char c;
        return read(fd, &c, 1) == 0;
    }

    bool ok = false;

private:
    // Records what and mode as given, but replaces who and why with fixed words when they are
    // non-empty. The test then checks only that they were filled in, for example
    // sleep:idle|block|who|why.
    static int on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<fake_logind*>(userdata);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) {
            return -EINVAL;
        }
        int ends[2];
        // The read end stays here in held, and the write end goes back as the lock descriptor.
        if (pipe(ends) != 0) {
            return -errno;
        }
        {
            std::lock_guard lock(self->mutex);
            self->recorded.push_back(std::string(what) + "|" + mode + "|" + (*who ? "who" : "") + "|" +
                                     (*why ? "why" : ""));
            self->held.push_back(ends[0]);
        }
        const int r = sd_bus_reply_method_return(m, "h", ends[1]);
        close(ends[1]); // the reply carries its own copy
        return r;
    }

    // Handles messages until stop is set. When none are pending it waits at most 50 ms (50'000
    // µs), so stop is noticed soon.
    void run() {
        while (!stop) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                return;
            }
            if (r == 0) {
                sd_bus_wait(bus, 50'000);
            }
        }
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus = nullptr;
    // Atomic because the destructor sets it while the worker thread reads it.
    std::atomic<bool> stop{false};
    std::thread worker;
    // Guards recorded and held, which on_inhibit fills on the worker thread while the test reads
    // them.
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<int> held;
};

} // namespace

TEST(SleepLock, HoldsALogindSleepLockWhilePrevented) {
    private_bus daemon;
    ASSERT_TRUE(daemon.ready()) << "dbus-daemon did not start";
    fake_logind logind(daemon.address);
    ASSERT_TRUE(logind.ok);
    // Points the system bus at the private daemon, so the inhibitor reaches the fake service.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address.c_str(), 1);

    ostrel_test::log_capture logs;
    {
        ostrel::common::sleep_inhibitor inhibitor;
        inhibitor.prevent();
        inhibitor.prevent(); // no second request
        EXPECT_EQ(logind.calls(), std::vector<std::string>{"sleep:idle|block|who|why"});
        // Not released within 100 ms, so the lock is still held.
        EXPECT_FALSE(logind.released(0, 100ms));

        inhibitor.allow();
        // allow closes the descriptor, and the pipe reaches end of file.
        EXPECT_TRUE(logind.released(0, 10s));

        // Calling prevent again after allow makes a new Inhibit call, which becomes call 1.
        inhibitor.prevent();
        EXPECT_EQ(logind.calls().size(), 2u);
    }
    // Destroyed while preventing: the lock goes with it.
    EXPECT_TRUE(logind.released(1, 10s));
    // None of these steps produces a warning.
    EXPECT_EQ(logs.count("warning"), 0u);
}

TEST(SleepLock, WithoutASystemBusTheRefusalIsReportedOnce) {
    ostrel_test::temp_folder nowhere;
    // A socket path in an empty folder, so nothing is listening there.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (nowhere / "none").string()).c_str(), 1);

    std::string error;
    ostrel::platform::sleep_lock lock;
    EXPECT_FALSE(lock.acquire(error));
    EXPECT_FALSE(lock.held());
    // The error text names the system bus and is printed if the check fails.
    EXPECT_NE(error.find("system bus"), std::string::npos) << error;

    ostrel_test::log_capture logs;
    ostrel::common::sleep_inhibitor first;
    ostrel::common::sleep_inhibitor second;
    first.prevent();
    first.allow();
    first.prevent();
    second.prevent();
    EXPECT_TRUE(first.is_prevented());
    // Four prevents over two inhibitors give one warning. Three debug lines are expected, and
    // first still reports prevented although no lock was taken.
    EXPECT_EQ(logs.count("warning", "unable to keep the system awake: unable to connect to the system bus"), 1u);
    EXPECT_EQ(logs.count("debug", "sleep prevented"), 3u);
}
