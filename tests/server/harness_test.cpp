/*
 * Runs the device harness end to end inside the test process and checks its lifecycle. The tests
 * cover config loading, validation before anything starts, the start and stop order of its
 * managers, and cleanup after failures. Each test builds a config that skip_load has marked
 * loaded, with a free loopback HTTP port and UDP scanning off. It hands that config to
 * harness::load and drives harness::run through the fixture's run helper. That helper posts one
 * handler on the main io_context which records that serving began, runs an optional check and
 * stops the loop. Threads are observed by name through /proc, and ordering through the first index
 * of each message in a log_capture.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel_test/log_capture.hpp"
#include "ostrel/server/device/config.hpp"
#include "ostrel/server/device/harness.hpp"

namespace {

using ostrel::server::device::config;
using ostrel::server::device::harness;
using namespace std::chrono_literals;

// The executors' names as the system keeps them (15 bytes).
const std::set<std::string> executor_names{"varnholt thread", "usb execution t", "usb detection t", "vault Json thre",
                                           "sleep thread",    "mqtt thread",     "ws thread",       "sim thread"};

// Reads each thread's name from its comm file under /proc/self/task, one entry per thread of this
// process; a multiset keeps duplicate names.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

// Counts threads whose name is one of the executor names, duplicates included, so zero means no
// executor thread is alive.
std::size_t executor_threads() {
    std::size_t count = 0;
    for (const auto& name : thread_names()) {
        count += executor_names.count(name);
    }
    return count;
}

// A listening socket on a free loopback port, held while it lives.
class occupied_port {
public:
    // Binds port 0 on loopback so the kernel picks an unused port, then reads the chosen port back
    // with getsockname.
    occupied_port() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd, 1);
        socklen_t size = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~occupied_port() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

// The temporary's destructor closes the socket before the port is returned, so the port is unbound
// again for the harness to use.
std::uint16_t free_port() { return occupied_port().port; }

config loaded_config() {
    config c;
    // A fresh port per config so the HTTP server binds without colliding with a port already in
    // use.
    c.http_port = free_port();
    // No discovery broadcast leaves the machine from a test.
    c.varnholt_enable_udp_scan = false;
    // skip_load marks the config as loaded; load refuses a config that isn't, as
    // LoadAcceptsOnlyALoadedConfigurationOnce shows.
    c.skip_load();
    return c;
}

class Harness : public ::testing::Test {
protected:
    // The hub clients files go to a data folder of the test's own.
    Harness() {
        ::setenv("PROGRAMDATA", data.c_str(), 1);
        ::setenv("APPDATA", data.c_str(), 1);
    }
    // Removes the variables and the data folder so later tests start without them.
    ~Harness() override {
        ::unsetenv("PROGRAMDATA");
        ::unsetenv("APPDATA");
        std::filesystem::remove_all(data);
    }
    // Runs the harness; while serving, `serving` runs on the main loop and the loop is stopped.
    bool run(harness& h, std::function<void()> serving = {}) {
        asio::io_context main_context;
        // The work guard keeps the context from running out of work while nothing else is queued;
        // resetting it and calling stop lets the loop end.
        auto guard = asio::make_work_guard(main_context);
        // served is set only if this handler gets to run on main_context, so tests read false as
        // the harness having failed before serving.
        asio::post(main_context, [&] {
            served = true;
            if (serving) {
                serving();
            }
            guard.reset();
            main_context.stop();
        });
        return h.run("sondehost", main_context);
    }

    // Named by process id so concurrent test processes keep separate data folders.
    const std::filesystem::path data = std::filesystem::temp_directory_path() /
                                       ("ostrel-harness-" + std::to_string(::getpid()));
    ostrel_test::log_capture log;
    bool served = false;
};

TEST_F(Harness, RunsNamedExecutorsAndStopsInOrder) {
    harness h;
    ASSERT_TRUE(h.load(loaded_config()));
    std::size_t named_while_serving = 0;
    ASSERT_TRUE(run(h, [&] {
        // Executor threads may still be starting when serving begins, so the check polls every 5ms
        // for up to 10 seconds until the count reaches the number of names.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (executor_threads() < executor_names.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // Counted while the harness is still serving; after run returns the count must be zero.
        named_while_serving = executor_threads();
    }));
    EXPECT_EQ(named_while_serving, executor_names.size());
    EXPECT_EQ(executor_threads(), 0u) << "every executor is joined when run returns";

    const std::vector<std::string> order{
        "sim manager: initialized",     "sleep manager started", "sim manager: started with 0 configured device(s)",
        "http server started on port(", "sleep manager stopped", "sim manager: stopped",
        "http server stopped",          "harness run finished"};
    // Each message must come after the previous one; a missing message gives index -1, which also
    // fails the comparison.
    long previous = -1;
    for (const auto& text : order) {
        const long at = log.index_of(text);
        EXPECT_GT(at, previous) << text;
        previous = at;
    }
    EXPECT_TRUE(log.contains("sleep manager stay awake update stopped"));
    EXPECT_TRUE(log.contains("varnholt manager stopped"));

    // A second run on a harness that already ran successfully is refused.
    EXPECT_FALSE(run(h));
    EXPECT_TRUE(log.contains("harness is already running: skipping..."));
}

TEST_F(Harness, SimulatedDevicesRunOnlyWhenEnabled) {
    for (const bool enabled : {false, true}) {
        // A capture per pass takes over from the fixture's logger, so the disabled pass's "0
        // configured" line can't satisfy the enabled pass's check for 2 devices.
        ostrel_test::log_capture capture;
        config c = loaded_config();
        c.sim_enable = enabled;
        harness h;
        h.load(c);
        ASSERT_TRUE(run(h));
        EXPECT_TRUE(capture.contains(enabled ? "sim manager: started with 2 configured device(s)"
                                             : "sim manager: started with 0 configured device(s)"));
    }
}

TEST_F(Harness, RefusedSettingsStopBeforeAnythingIsCreated) {
    struct row {
        std::function<void(config&)> change;
        std::string message;
    };
    // Each row moves one setting just past its limit, for example a 99ms detection interval
    // against the 100ms minimum, and gives the log text expected.
    const std::vector<row> rows{
        {[](config& c) { c.mqtt_clients_qos = 3; }, "mqtt clients qos(3) is invalid, must be 0, 1, or 2: skipping..."},
        {[](config& c) { c.mqtt_clients_qos = -1; }, "mqtt clients qos(-1) is invalid"},
        {[](config& c) { c.usb_detection_interval = 99ms; },
         "usb detection interval(99ms) is too small minimum is 100ms: skipping..."},
        {[](config& c) { c.usb_client_brantel_timeout = 999ms; },
         "usb client brantel timeout(999ms) is too small minimum is 1000ms: skipping..."},
        {[](config& c) { c.timer_max_number_drifts = 0; }, "max number drifts is less than 1: skipping..."},
        {[](config& c) { c.timer_min_interval = 0ms; }, "min interval is less than 1ms: skipping..."},
        {[](config& c) { c.timer_min_interval = -3ms; }, "min interval is less than 1ms: skipping..."},
        {[](config& c) { c.usb_client_timeout = 9ms; },
         "usb client timeout(9ms) is too small, minimum is 10ms: skipping..."},
        {[](config& c) { c.usb_client_polling_interval = 99ms; },
         "usb client polling interval(99ms) is too small, minimum is 100ms: skipping..."},
        {[](config& c) { c.sim_manager_interval = 0ms; }, "sim configuration is invalid: skipping..."},
    };
    for (const auto& r : rows) {
        ostrel_test::log_capture capture;
        config c = loaded_config();
        r.change(c);
        harness h;
        // load still accepts the config; the values are only checked when run starts.
        ASSERT_TRUE(h.load(c));
        // Reset per row so a value left by an earlier row cannot satisfy this row's check.
        served = false;
        EXPECT_FALSE(run(h)) << r.message;
        EXPECT_FALSE(served);
        EXPECT_TRUE(capture.contains(r.message)) << r.message;
        EXPECT_TRUE(capture.contains("on_run failed"));
        // No sleep manager start message shows that validation fails before any manager starts.
        EXPECT_FALSE(capture.contains("sleep manager started"));
    }

    // The limits themselves pass.
    config limits = loaded_config();
    // Each value sits exactly at its limit, one step from the refused rows, and must be accepted.
    limits.mqtt_clients_qos = 2;
    limits.usb_detection_interval = 100ms;
    limits.usb_client_brantel_timeout = 1000ms;
    limits.usb_client_timeout = 10ms;
    limits.usb_client_polling_interval = 100ms;
    harness h;
    h.load(limits);
    EXPECT_TRUE(run(h));
}

TEST_F(Harness, FailedInitialisationShutsDownWhatWasBuilt) {
    config c = loaded_config();
    // An empty default pressure unit makes vault manager initialisation fail, before the sim
    // manager is initialized and before any manager starts.
    c.default_pressure_unit = "";
    harness h;
    h.load(c);
    EXPECT_FALSE(run(h));
    EXPECT_FALSE(served);
    EXPECT_TRUE(log.contains("default pressure is not of the right category"));
    EXPECT_TRUE(log.contains("failed to initialize vault manager"));
    EXPECT_FALSE(log.contains("sim manager: initialized"));
    EXPECT_FALSE(log.contains("sleep manager started"));
    EXPECT_TRUE(log.contains("on_run failed"));
    // Executors created before the failure are joined too, leaving no named thread.
    EXPECT_EQ(executor_threads(), 0u);

    // A failed run may be retried once the harness has a valid configuration.
    EXPECT_FALSE(log.contains("harness is already running"));
    // The second run fails again on the same config but isn't refused as already running, so the
    // failed run left the harness not running.
    EXPECT_FALSE(run(h));
    EXPECT_FALSE(log.contains("harness is already running"));
}

TEST_F(Harness, FailedStartStopsEveryStartedManager) {
    // taken keeps the port bound for the whole test, so the HTTP server's bind fails.
    occupied_port taken;
    config c = loaded_config();
    c.http_port = taken.port;
    harness h;
    h.load(c);
    EXPECT_FALSE(run(h));
    EXPECT_FALSE(served);
    const auto failure = "http server failed to start on port(" + std::to_string(taken.port) + "): skipping...";
    // Managers started before the HTTP server are stopped after its failure, sleep before sim, and
    // on_run failed is logged last.
    const std::vector<std::string> order{"sleep manager started", "sim manager: started", failure,
                                         "sleep manager stopped", "sim manager: stopped", "on_run failed"};
    long previous = -1;
    for (const auto& text : order) {
        const long at = log.index_of(text);
        EXPECT_GT(at, previous) << text;
        previous = at;
    }
    EXPECT_TRUE(log.contains("sleep manager stay awake update stopped")) << "the stop ran on its executor";
    EXPECT_EQ(executor_threads(), 0u);
}

TEST_F(Harness, LoadAcceptsOnlyALoadedConfigurationOnce) {
    config unloaded;
    unloaded.mqtt_clients_defaults_password = "hunter2";
    harness h;
    // A config never marked loaded is refused; its fields are logged, but the password set above
    // must not appear.
    EXPECT_FALSE(h.load(unloaded));
    EXPECT_TRUE(log.contains("unloaded config(is_loaded(false), http_port(11395)"));
    EXPECT_FALSE(log.contains("hunter2"));
    EXPECT_FALSE(run(h));
    EXPECT_TRUE(log.contains("config not already loaded: skipping..."));

    config first = loaded_config();
    first.mqtt_clients_qos = 3;
    config second = loaded_config();
    // The first loaded config is kept, and a later load only logs a skip while still returning
    // true; the qos error from run proves the first config stayed.
    EXPECT_TRUE(h.load(first));
    EXPECT_TRUE(h.load(second));
    EXPECT_TRUE(log.contains("config is already loaded: skipping..."));
    EXPECT_FALSE(run(h)) << "the first configuration stays";
    EXPECT_TRUE(log.contains("mqtt clients qos(3) is invalid"));
}

} // namespace
