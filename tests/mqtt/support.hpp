/*
 * Helpers shared by the MQTT tests. program_data points PROGRAMDATA at a fresh temporary folder,
 * so the manager's clients file lands at clients_file(). make_manager builds a manager on the
 * given loop with short timings and test defaults, and shut_down stops it. entry and
 * clients_document build the {"mqtt":{"clients":{name: entry}}} shape used both for requests and
 * for the saved file. read_json and mode_of inspect that file.
 */
#pragma once

// A started MQTT manager on its own loop thread, its clients file under a
// temporary PROGRAMDATA.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "broker.hpp"
#include "ostrel/gateway/mqtt/manager.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace ostrel::test {

namespace stdfs = std::filesystem;

// Each manager make_manager builds is given this name, and clients_file joins the same name to
// folder(), so the two must agree.
inline const char* const clients_file_name = "ostrel-mqtt-clients-config.json";

// PROGRAMDATA points into a fresh folder while the object lives.
struct program_data {
    // setenv overwrites any earlier value. The destructor unsets the variable instead of restoring
    // an earlier value.
    program_data() { ::setenv("PROGRAMDATA", root.path().c_str(), 1); }
    ~program_data() { ::unsetenv("PROGRAMDATA"); }
    stdfs::path folder() const { return root.path() / "Ostrel"; }
    stdfs::path clients_file() const { return folder() / clients_file_name; }
    ostrel_test::temp_folder root;
};

inline gateway::mqtt::client_settings test_defaults() {
    gateway::mqtt::client_settings defaults;
    defaults.host = "127.0.0.1";
    defaults.min_delay = 100;
    // The saved entries in the broker test are expected to carry this max_delay of 400.
    defaults.max_delay = 400;
    return defaults;
}

inline std::shared_ptr<gateway::mqtt::manager>
make_manager(loop_thread& loop, std::int32_t qos = 1, std::size_t max_clients = gateway::mqtt::default_max_clients) {
    return std::make_shared<gateway::mqtt::manager>(loop.executor(), 10, std::chrono::milliseconds(1),
                                                    std::chrono::milliseconds(50), clients_file_name, qos, true,
                                                    test_defaults(), max_clients);
}

// Stops the manager and runs its stop work.
inline void shut_down(loop_thread& loop, const std::shared_ptr<gateway::mqtt::manager>& mqtt) {
    mqtt->stop();
    loop.run([] { return 0; });
}

// update overwrites matching keys, so extra can replace host or port as well as add keys.
inline nlohmann::json entry(int port, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json e{{"host", "127.0.0.1"}, {"port", port}};
    e.update(extra);
    return e;
}

inline nlohmann::json clients_document(const nlohmann::json& clients) { return {{"mqtt", {{"clients", clients}}}}; }

inline nlohmann::json read_json(const stdfs::path& path) {
    // With exceptions off, a missing or broken file gives a discarded value instead of throwing.
    return nlohmann::json::parse(ostrel_test::read_bytes(path), nullptr, false);
}

inline stdfs::perms mode_of(const stdfs::path& path) { return stdfs::status(path).permissions() & stdfs::perms::all; }

} // namespace ostrel::test
