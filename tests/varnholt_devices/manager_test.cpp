#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_hub.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/device/varnholt/manager.hpp"
#include "ostrel/platform/network.hpp"
#include "ostrel_test/process.hpp"
#include "support.hpp"

namespace {

namespace vh = ostrel::device::varnholt;
using hubtest::eventually;
using hubtest::json;
using namespace std::chrono_literals;

constexpr const char* clients_file = "hubs.json";

// A calibrated climate sensor (one-point offset of +1 °C on temperature) and a plain thermometer.
std::vector<fake::device> two_devices(const std::string& prefix) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    fake::device climate{prefix + "01",  "USB-ZEL320-CAL",
                         {32, 25},       {1, 4},
                         {20.0f, 50.0f}, {{10.0, 11.0, nan, nan, nan, nan}, {nan, nan, nan, nan, nan, nan}}};
    fake::device thermometer{prefix + "02", "USB-ZEL110", {32}, {1}, {25.0f}, {}};
    return {climate, thermometer};
}

struct settings {
    // Only with an injected address table (loopback rows): nothing reaches a real interface.
    bool scan = false;
    std::uint32_t udp_port = 10395;
    std::chrono::milliseconds server_detection = 100ms;
    std::chrono::milliseconds client_list = 50ms;
    std::uint32_t factor = 2;
    std::chrono::milliseconds backoff_max = 2000ms;
    std::chrono::milliseconds ping = 100ms;
    std::chrono::milliseconds pong = 400ms;
    std::chrono::milliseconds data = 30ms;
};

// Every answer a manual add gave; a client can answer again after a reconnect.
struct answers {
    void operator()(bool ok, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        given.emplace_back(ok, message);
    }
    std::optional<std::pair<bool, std::string>> first() {
        std::lock_guard<std::mutex> lock(mutex);
        return given.empty() ? std::nullopt : std::optional(given.front());
    }
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> given;
};

class hub_manager : public testing::Test {
protected:
    hub_manager() { hubtest::log(); }
    ~hub_manager() override { stop(); }

    std::shared_ptr<vh::manager> make(settings s = {}) {
        pool = std::make_unique<asio::thread_pool>(1);
        m = std::make_shared<vh::manager>(pool->get_executor(), 10, 1ms, s.udp_port, s.server_detection, s.client_list,
                                          s.factor, s.backoff_max, s.ping, s.pong, s.data, s.scan, clients_file, true,
                                          101325.0);
        EXPECT_TRUE(m->init(bed.vault));
        return m;
    }
    void start(settings s = {}) {
        make(s);
        ASSERT_TRUE(m->start());
    }
    void stop() {
        if (m) {
            m->stop();
            pool->join();
            m.reset();
        }
    }

    void write_clients(const json& entries, const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << json{{"varnholt", {{"clients", entries}}}, {"other", {{"kept", true}}}}.dump(4);
    }
    static json entry(const std::string& host, std::uint16_t port) { return {{"host", host}, {"port", port}}; }
    static std::string key(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

    json persisted() {
        json document;
        ostrel::common::json::read_file(folders.machine_file(clients_file), document, 2);
        return document;
    }

    // The plain document of a device behind a hub, null when absent.
    json device(const std::string& serial) {
        const auto all = bed.vault->get_brindlow_devices();
        return all.contains(serial) ? all.at(serial) : json();
    }
    double magnitude(const std::string& serial, const std::string& channel) {
        const auto d = device(serial);
        const auto pointer = "/channels/" + channel + "/value/magnitude";
        return ostrel::common::json::get_number<double>(d, pointer, -1000.0);
    }
    std::string hub_host(const std::string& serial) {
        const auto hubs = bed.ws->current_hubs();
        return hubs.count(serial) ? hubs.at(serial).value("host", "") : "";
    }

    std::shared_ptr<answers> add(const std::string& host, std::uint16_t port) {
        auto given = std::make_shared<answers>();
        asio::post(*pool, [m = m, host, port, given] {
            m->add_client(host, port, [given](bool ok, const std::string& message) { (*given)(ok, message); });
        });
        return given;
    }

    hubtest::data_folders folders;
    hubtest::vault_bed bed;
    std::unique_ptr<asio::thread_pool> pool;
    std::shared_ptr<vh::manager> m;
};

TEST_F(hub_manager, lifecycle_refusals) {
    auto& log = hubtest::log();
    pool = std::make_unique<asio::thread_pool>(1);
    m = std::make_shared<vh::manager>(pool->get_executor(), 10, 1ms, 10395, 0ms, 0ms, 2, 1000ms, 0ms, 500ms, 0ms, false,
                                      clients_file, true, 101325.0);
    EXPECT_TRUE(log.contains("varnholt manager: client_list_interval(0ms) must be positive: using 1ms"));
    EXPECT_TRUE(log.contains("varnholt manager: data_interval(0ms) must be positive: using 1ms"));
    EXPECT_FALSE(m->start());
    EXPECT_TRUE(log.contains("varnholt manager is not initialized"));
    m->stop(); // not running: nothing
    ASSERT_TRUE(m->init(bed.vault));
    EXPECT_FALSE(m->init(bed.vault));
    ASSERT_TRUE(m->start());
    EXPECT_FALSE(m->start());
    EXPECT_TRUE(log.contains("varnholt manager is already running"));
    stop();
    EXPECT_TRUE(log.contains("varnholt manager stopped"));
}

TEST_F(hub_manager, hubs_answering_the_scan_are_dialled) {
    auto& log = hubtest::log();
    fake::hub hub("HUBK001", two_devices("K0000"), {"127.0.0.2"});
    hub.answer_discovery();
    // The scan's only network is 127.0.0.2/32, whose broadcast address is 127.0.0.2 itself.
    ostrel::platform::set_ipv4_address_source([](std::vector<ostrel::platform::ipv4_address_row>& rows) {
        rows = {{0x7F000002, 0xFFFFFFFF}};
        return true;
    });
    start({.scan = true, .udp_port = hub.port()});
    const auto k = key("127.0.0.2", hub.port());
    EXPECT_TRUE(log.wait_for("varnholt manager: discovered new server key(" + k + ")"));
    EXPECT_TRUE(eventually([&] { return hub_host("HUBK001") == "127.0.0.2" && !device("K000001").is_null(); }));
    // Later answers find the address known.
    const auto requests = hub.discovery_requests();
    EXPECT_TRUE(eventually([&] { return hub.discovery_requests() > requests + 2; }));
    EXPECT_EQ(log.count("info", "discovered new server key(" + k + ")"), 1u);
    stop();
    ostrel::platform::set_ipv4_address_source({});
}

// Scan answers can be forged from any number of addresses: what they open is
// bounded, an address where no hub answers is let go, and only a hub that
// answered its hello is written to the clients file.
TEST_F(hub_manager, forged_scan_answers_open_a_bounded_number_of_addresses_and_are_never_saved) {
    auto& log = hubtest::log();
    constexpr int answering = 100;
    std::vector<std::string> addresses;
    std::vector<ostrel::platform::ipv4_address_row> rows;
    for (int i = 1; i <= answering; ++i) {
        addresses.push_back("127.0.1." + std::to_string(i));
        rows.push_back({0x7F000100u + static_cast<std::uint32_t>(i), 0xFFFFFFFF});
    }
    fake::hub hub("HUBF001", two_devices("F0000"), addresses);
    hub.answer_discovery();
    // At first every address only answers the scan.
    for (const auto& address : addresses) {
        hub.set_listening(address, false);
    }
    ostrel::platform::set_ipv4_address_source([rows](std::vector<ostrel::platform::ipv4_address_row>& out) {
        out = rows;
        return true;
    });
    // Sweeps far enough apart that all the answers to one are handled before
    // the next lets the unanswered addresses go, however loaded the machine.
    start({.scan = true, .udp_port = hub.port(), .server_detection = 1000ms});
    EXPECT_TRUE(eventually([&] { return log.contains("64 hub addresses served already - not making new server"); }));
    EXPECT_TRUE(eventually([&] { return log.contains("no hub answered at scanned key(127.0.1.2:"); }));
    // Then one address takes connections: its hub is served and remembered.
    hub.set_listening(addresses.front(), true);
    EXPECT_TRUE(eventually([&] { return hub_host("HUBF001") == "127.0.1.1" && !device("F000001").is_null(); }));
    EXPECT_TRUE(eventually([&] { return persisted()["varnholt"]["clients"].size() == 1; }));
    stop();
    ostrel::platform::set_ipv4_address_source({});
    const auto saved = persisted()["varnholt"]["clients"];
    EXPECT_EQ(saved, json({{key("127.0.1.1", hub.port()), entry("127.0.1.1", hub.port())}}));
}

// No more addresses are served than the bound, manual adds included.
TEST_F(hub_manager, a_full_registry_refuses_a_manual_add) {
    auto& log = hubtest::log();
    fake::hub hub("HUBG001", two_devices("G0000"));
    json entries = json::object();
    for (std::size_t i = 0; i < vh::manager::max_hub_addresses; ++i) {
        // Addresses where nothing listens, on a port no hub uses.
        const auto host = "127.0.2." + std::to_string(i + 1);
        entries[key(host, 9)] = entry(host, 9);
    }
    write_clients(entries, folders.machine_file(clients_file));
    start();
    const auto k = key("127.0.0.1", hub.port());
    // A full registry refuses more addresses, and the file stays as it was.
    add("127.0.0.1", hub.port());
    EXPECT_TRUE(log.wait_for("hub addresses served already - not making manually added client key(" + k + ")"));
    stop();
    EXPECT_EQ(persisted()["varnholt"]["clients"], entries);
}

TEST_F(hub_manager, hub_from_the_clients_file_publishes_converted_calibrated_values) {
    fake::hub hub("HUBA001", two_devices("A0000"));
    write_clients(json{{key("127.0.0.1", hub.port()), entry("127.0.0.1", hub.port())}},
                  folders.machine_file(clients_file));
    start();

    // 20 °C + 1 °C calibration offset, shown in Fahrenheit; the plain thermometer is not calibrated.
    ASSERT_TRUE(eventually([&] { return std::abs(magnitude("A000001", "temperature") - 69.8) < 1e-3; }));
    ASSERT_TRUE(eventually([&] { return std::abs(magnitude("A000002", "temperature") - 77.0) < 1e-3; }));
    const auto climate = device("A000001");
    EXPECT_EQ(climate["channels"]["relative_humidity"]["value"]["magnitude"], 50.0);
    EXPECT_TRUE(climate["channels"].contains("dew_point"));
    EXPECT_GT(magnitude("A000001", "dew_point"), 40.0);
    EXPECT_EQ(climate["connections"]["brindlow"]["serial"], "HUBA001");
    EXPECT_EQ(hub_host("HUBA001"), "127.0.0.1");

    hub.set_value("A000001", 0, 30.0f);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("A000001", "temperature") - 87.8) < 1e-3; }));

    // The file kept what it held besides the hub list.
    EXPECT_EQ(persisted()["other"], json({{"kept", true}}));
}

TEST_F(hub_manager, a_lost_hub_is_withdrawn_and_redialled_with_growing_delays) {
    auto& log = hubtest::log();
    fake::hub hub("HUBB001", two_devices("B0000"));
    const auto k = key("127.0.0.1", hub.port());
    write_clients(json{{k, entry("127.0.0.1", hub.port())}}, folders.machine_file(clients_file));
    start();
    ASSERT_TRUE(eventually([&] { return !device("B000001").is_null() && hub_host("HUBB001") == "127.0.0.1"; }));

    hub.set_listening("127.0.0.1", false);
    EXPECT_TRUE(eventually([&] { return device("B000001").is_null() && device("B000002").is_null(); }));
    EXPECT_TRUE(eventually([&] { return hub_host("HUBB001").empty(); }));
    for (const auto* line : {"after 1 failed attempts, next in 100ms", "after 2 failed attempts, next in 200ms",
                             "after 3 failed attempts, next in 400ms"}) {
        EXPECT_TRUE(log.wait_for("varnholt manager: retrying key(" + k + ") " + line)) << line;
    }
    hub.set_listening("127.0.0.1", true);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("B000001", "temperature") - 69.8) < 1e-3; }));
    EXPECT_EQ(hub_host("HUBB001"), "127.0.0.1");
}

TEST_F(hub_manager, clients_file_entries_are_checked_and_keyed_by_their_address) {
    auto& log = hubtest::log();
    fake::hub hub("HUBC001", two_devices("C0000"));
    const auto k = key("127.0.0.1", hub.port());
    write_clients(json{{"no-host", {{"port", 10395}}},
                       {"text-port", {{"host", "127.0.0.1"}, {"port", "10395"}}},
                       {"big-port", {{"host", "127.0.0.1"}, {"port", 70000}}},
                       {"my hub", entry("127.0.0.1", hub.port())},
                       {k, entry("127.0.0.1", hub.port())}},
                  folders.machine_file(clients_file));
    // The per-user file names the same address again.
    write_clients(json{{k, entry("127.0.0.1", hub.port())}}, folders.user_file(clients_file));
    start();
    ASSERT_TRUE(eventually([&] { return !device("C000001").is_null(); }));
    EXPECT_TRUE(log.contains("persisted client key(no-host) has invalid or missing host, skipping"));
    EXPECT_TRUE(log.contains("persisted client key(text-port) has invalid or missing port, skipping"));
    EXPECT_TRUE(log.contains("persisted client key(big-port) has invalid or missing port, skipping"));
    // "my hub" and the key itself are one address: one client, the second entry skipped.
    EXPECT_EQ(log.count("info", "loaded persisted client key(" + k + ")"), 1u);
    EXPECT_EQ(log.count("info", "persisted client key(" + k + ") already loaded, skipping"), 2u);
    EXPECT_EQ(hub.connections(), 1);
    stop();
    EXPECT_TRUE(log.contains("varnholt manager stopped"));
}

TEST_F(hub_manager, an_unreadable_clients_file_is_never_rewritten) {
    std::filesystem::create_directories(folders.machine_file(clients_file).parent_path());
    std::ofstream(folders.machine_file(clients_file)) << "{\"varnholt\": {\"clients\": {broken";
    fake::hub hub("HUBD001", two_devices("D0000"));
    start();
    const auto given = add("127.0.0.1", hub.port());
    ASSERT_TRUE(eventually([&] { return given->first().has_value(); }));
    EXPECT_TRUE(hubtest::log().wait_for("cannot be read - leaving it unchanged"));
    EXPECT_EQ(ostrel_test::read_file(folders.machine_file(clients_file)), "{\"varnholt\": {\"clients\": {broken");
}

// A FIFO (also behind a link) would block the hub thread on open; a device
// would be read for ever. Both are refused, and never written over.
TEST_F(hub_manager, a_clients_file_that_is_no_regular_file_is_refused_without_blocking) {
    const auto primary = folders.machine_file(clients_file);
    std::filesystem::create_directories(primary.parent_path());
    const auto fifo = primary.parent_path() / "hubs.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, primary);
    std::filesystem::create_directories(folders.user_file(clients_file).parent_path());
    std::filesystem::create_symlink("/dev/zero", folders.user_file(clients_file));
    // Left beside the link's target by a service killed while it rewrote the file: gone at the next start.
    const auto stray = primary.parent_path() / ".hubs.fifo.999999999.0.1.tmp";
    std::ofstream(stray) << "{";

    fake::hub hub("HUBF001", two_devices("F0000"));
    start();
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(hubtest::log().wait_for("with error: (not a regular file but a FIFO)"));
    EXPECT_TRUE(hubtest::log().wait_for("with error: (not a regular file but a character device)"));
    const auto given = add("127.0.0.1", hub.port());
    ASSERT_TRUE(eventually([&] { return given->first().has_value(); }));
    EXPECT_TRUE(hubtest::log().wait_for("cannot be read - leaving it unchanged"));
    EXPECT_TRUE(std::filesystem::is_fifo(primary));
    EXPECT_TRUE(std::filesystem::is_symlink(primary));
}

TEST_F(hub_manager, manual_add_answers_once_is_persisted_and_comes_back_after_a_restart) {
    auto& log = hubtest::log();
    fake::hub hub("HUBE001", two_devices("E0000"));
    const auto k = key("127.0.0.1", hub.port());
    start();
    const auto given = add("127.0.0.1", hub.port());
    ASSERT_TRUE(eventually([&] { return given->first().has_value(); }));
    EXPECT_EQ(*given->first(), std::make_pair(true, std::string()));
    ASSERT_TRUE(eventually([&] { return persisted()["varnholt"]["clients"].contains(k); }));
    EXPECT_EQ(persisted()["varnholt"]["clients"][k], entry("127.0.0.1", hub.port()));

    const auto again = add("127.0.0.1", hub.port());
    ASSERT_TRUE(eventually([&] { return again->first().has_value(); }));
    EXPECT_EQ(*again->first(), std::make_pair(true, std::string()));
    EXPECT_TRUE(log.contains("varnholt manager: client key(" + k + ") already exists"));

    ASSERT_TRUE(eventually([&] { return !device("E000001").is_null(); }));
    stop();
    EXPECT_TRUE(eventually([&] { return device("E000001").is_null() && hub_host("HUBE001").empty(); }));

    start();
    EXPECT_TRUE(eventually([&] { return !device("E000001").is_null() && hub_host("HUBE001") == "127.0.0.1"; }));
    EXPECT_TRUE(log.contains("loaded persisted client key(" + k + ")"));
}

TEST_F(hub_manager, manual_add_of_a_silent_address_gives_up_after_five_seconds) {
    auto& log = hubtest::log();
    // Accepts connections and never says hello.
    fake::hub mute("HUBF001", {}, {"127.0.0.1"}, fake::behaviour::no_hello);
    const auto k = key("127.0.0.1", mute.port());
    start({.pong = 10000ms});
    const auto started = std::chrono::steady_clock::now();
    const auto given = add("127.0.0.1", mute.port());
    ASSERT_TRUE(eventually([&] { return given->first().has_value(); }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_EQ(*given->first(), std::make_pair(false, std::string()));
    EXPECT_TRUE(log.contains("varnholt manager: add_client key(" + k + ") timed out"));
    // Given up: no second answer, and the address is free to be added again.
    const auto again = add("127.0.0.1", mute.port());
    EXPECT_FALSE(log.contains("client key(" + k + ") already exists"));
    stop();
    EXPECT_EQ(given->given.size(), 1u);
}

TEST_F(hub_manager, one_hub_at_two_addresses_is_published_by_the_preferred_one) {
    auto& log = hubtest::log();
    fake::hub hub("HUBG001", two_devices("G0000"), {"127.0.0.1", "127.0.0.2"});
    const auto first = key("127.0.0.1", hub.port());
    const auto second = key("127.0.0.2", hub.port());
    write_clients(json{{first, entry("127.0.0.1", hub.port())}, {second, entry("127.0.0.2", hub.port())}},
                  folders.machine_file(clients_file));
    start();
    // Whichever answered first, 127.0.0.1 ends as the owner.
    ASSERT_TRUE(eventually([&] { return hub_host("HUBG001") == "127.0.0.1" && !device("G000001").is_null(); }));

    // Settled: the other address publishes nothing while the owner updates.
    ASSERT_TRUE(eventually([&] {
        return log.contains("key(" + second + ") is hub(HUBG001) already served by preferred key(" + first + ")") ||
               log.contains("handing over from key(" + second + ") to key(" + first + ")");
    }));
    ASSERT_TRUE(eventually([&] { return !device("G000002").is_null(); }));
    const auto before = hub.data_requests();
    ASSERT_TRUE(eventually([&] { return hub.data_requests() > before + 5; }));
    const auto settled = bed.ws->all().size();
    const auto requests = hub.data_requests();
    ASSERT_TRUE(eventually([&] { return hub.data_requests() > requests + 20; }));
    const auto events = bed.ws->all();
    for (std::size_t i = settled; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["type"], "update_value") << events[i].dump();
    }

    // The owner's address goes away: the other one takes over.
    hub.set_listening("127.0.0.1", false);
    ASSERT_TRUE(eventually([&] { return hub_host("HUBG001") == "127.0.0.2"; }));
    hub.set_value("G000002", 0, 30.0f);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("G000002", "temperature") - 86.0) < 1e-3; }));

    // It comes back: the preferred address stands by, then takes the hub back without a gap.
    hub.set_listening("127.0.0.1", true);
    ASSERT_TRUE(log.wait_for("handing over from key(" + second + ") to key(" + first + ")"));
    EXPECT_TRUE(eventually([&] { return hub_host("HUBG001") == "127.0.0.1"; }));
    hub.set_value("G000002", 0, 35.0f);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("G000002", "temperature") - 95.0) < 1e-3; }));

    // Adding the address that lost is refused with the owner's key.
    const auto given = add("127.0.0.2", hub.port());
    ASSERT_TRUE(eventually([&] { return given->first().has_value(); }));
    EXPECT_EQ(*given->first(), std::make_pair(false, "This BrindLow (HUBG001) is already connected at " + first + "."));
}

TEST_F(hub_manager, a_slow_owner_loses_its_claim_and_takes_the_hub_back_when_ready) {
    auto& log = hubtest::log();
    fake::hub slow("HUBJ001", two_devices("J0000"), {"127.0.0.1"}, fake::behaviour::slow_subscribe);
    const auto k = key("127.0.0.1", slow.port());
    write_clients(json{{k, entry("127.0.0.1", slow.port())}}, folders.machine_file(clients_file));
    start();
    ASSERT_TRUE(log.wait_for("hub(HUBJ001) owner key(" + k + ") unready for 5 sweeps - releasing its claim"));
    EXPECT_TRUE(log.wait_for("key(" + k + ") is ready and hub(HUBJ001) has no owner - claiming it"));
    EXPECT_TRUE(eventually([&] { return hub_host("HUBJ001") == "127.0.0.1"; }));
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("J000002", "temperature") - 77.0) < 1e-3; }));
}

TEST_F(hub_manager, a_standby_displaced_by_the_returning_owner_is_stopped) {
    auto& log = hubtest::log();
    // One hub serial at two addresses; the preferred one is slow to get ready.
    fake::hub owner_side("HUBL001", two_devices("L0000"), {"127.0.0.2"});
    auto slow_devices = two_devices("L0000");
    slow_devices.push_back({"L000003", "USB-ZEL110", {32}, {1}, {22.0f}, {}});
    fake::hub standby_side("HUBL001", slow_devices, {"127.0.0.1"}, fake::behaviour::slow_subscribe);
    const auto owner = key("127.0.0.2", owner_side.port());
    const auto standby = key("127.0.0.1", standby_side.port());
    write_clients(json{{owner, entry("127.0.0.2", owner_side.port())}}, folders.machine_file(clients_file));
    start();
    ASSERT_TRUE(eventually([&] { return hub_host("HUBL001") == "127.0.0.2"; }));

    const auto given = add("127.0.0.1", standby_side.port());
    ASSERT_TRUE(eventually([&] { return given->first().has_value(); }));
    ASSERT_TRUE(given->first()->first);
    ASSERT_TRUE(log.contains("key(" + standby + ") is hub(HUBL001) and is preferred over key(" + owner + ")"));

    // The owner reconnects before the standby is ready and publishes again: the standby must not linger.
    owner_side.drop();
    EXPECT_TRUE(
        log.wait_for("key(" + owner + ") publishes hub(HUBL001) again - dropping the standby key(" + standby + ")"));
    EXPECT_TRUE(log.wait_for("varnholt client(" + standby + "): stopped"));
    EXPECT_TRUE(eventually([&] { return !hub_host("HUBL001").empty(); }));
}

// A hub that stops reading while its responses keep the client writing: it is
// dropped without stalling the thread, the healthy hub keeps updating, and
// the shutdown does not wait for it.
TEST_F(hub_manager, a_hub_that_stops_reading_is_dropped_while_a_healthy_one_keeps_updating) {
    auto& log = hubtest::log();
    fake::hub healthy("HUBJ001", two_devices("J0000"));
    fake::hub deaf("HUBK002", two_devices("K1000"), {"127.0.0.1"}, fake::behaviour::stops_reading);
    write_clients(json{{key("127.0.0.1", healthy.port()), entry("127.0.0.1", healthy.port())},
                       {key("127.0.0.1", deaf.port()), entry("127.0.0.1", deaf.port())}},
                  folders.machine_file(clients_file));
    // Warnings only: the flood's lines would slow the client down more than the hub does.
    const auto level = ostrel::common::get_logger()->level();
    ostrel::common::get_logger()->set_level(spdlog::level::warn);
    // A pong time-out far off: the writes alone must show the hub up.
    start({.pong = 10000ms});
    ASSERT_TRUE(eventually([&] {
        const auto& lines = log.entries();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fmt::format("tcp client(127.0.0.1:{}): ", deaf.port())) != std::string::npos &&
                   line.find("bytes wait unwritten - the hub does not read") != std::string::npos;
        });
    }));
    ostrel::common::get_logger()->set_level(level);
    EXPECT_FALSE(log.contains("pong timeout"));
    healthy.set_value("J000001", 0, 30.0f);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("J000001", "temperature") - 87.8) < 1e-3; }));
    healthy.set_value("J000001", 0, 20.0f);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("J000001", "temperature") - 69.8) < 1e-3; }));
    stop();
}

TEST_F(hub_manager, misbehaving_hubs_do_not_disturb_a_healthy_one) {
    auto& log = hubtest::log();
    fake::hub healthy("HUBH001", two_devices("H0000"));
    fake::hub mute("HUBH002", two_devices("H1000"), {"127.0.0.1"}, fake::behaviour::no_hello);
    fake::hub garbage("HUBH003", two_devices("H2000"), {"127.0.0.1"}, fake::behaviour::garbage);
    fake::hub version("HUBH004", two_devices("H3000"), {"127.0.0.1"}, fake::behaviour::healthy, 99);
    fake::hub silent("HUBH005", two_devices("H4000"), {"127.0.0.1"}, fake::behaviour::silent_after_subscribe);
    fake::hub stranger("HUBH006", two_devices("H5000"), {"127.0.0.1"}, fake::behaviour::unknown_device_data);
    json entries = json::object();
    for (const auto* h : {&healthy, &mute, &garbage, &version, &silent, &stranger}) {
        entries[key("127.0.0.1", h->port())] = entry("127.0.0.1", h->port());
    }
    write_clients(entries, folders.machine_file(clients_file));
    start();

    ASSERT_TRUE(eventually([&] { return std::abs(magnitude("H000001", "temperature") - 69.8) < 1e-3; }));
    EXPECT_TRUE(log.wait_for("varnholt client(" + key("127.0.0.1", mute.port()) + "): pong timeout (400ms) reached"));
    EXPECT_TRUE(log.wait_for("tcp client(" + key("127.0.0.1", garbage.port()) + "): unknown header code: 66"));
    EXPECT_TRUE(log.wait_for("varnholt client(" + key("127.0.0.1", silent.port()) + "): pong timeout"));
    EXPECT_TRUE(eventually([&] { return stranger.data_requests() > 10; }));

    healthy.set_value("H000001", 0, 30.0f);
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("H000001", "temperature") - 87.8) < 1e-3; }));
    // A hub of another protocol version is served like any other.
    EXPECT_TRUE(eventually([&] { return std::abs(magnitude("H300002", "temperature") - 77.0) < 1e-3; }));
    // Devices of the silent hub never became ready; those the stranger described keep their first values.
    EXPECT_TRUE(device("H400001").is_null());
    EXPECT_EQ(magnitude("H500002", "temperature"), 0.0); // six zero bytes: no unit, nothing to convert
}

} // namespace
