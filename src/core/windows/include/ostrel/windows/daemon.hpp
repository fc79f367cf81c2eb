#pragma once

// Runs one program as a system service under systemd: the service body on a
// service thread with readiness reports, stop requests (SIGTERM) turned into
// stop controls, and installation and removal of the service's unit.

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::windows {

using dword = std::uint32_t;

// The service body: argument count and vector of the service.
using main_callback_t = void (*)(dword argc, char** argv);
// Control handler: control code, event type, event data, context; the result is ignored.
using control_callback_t = dword (*)(dword control, dword event_type, void* event_data, void* context);

// Service states reported through set_status.
inline constexpr dword service_stopped = 1;
inline constexpr dword service_start_pending = 2;
inline constexpr dword service_stop_pending = 3;
inline constexpr dword service_running = 4;

// Control codes handed to the control callback.
inline constexpr dword service_control_stop = 1;
inline constexpr dword service_control_shutdown = 5;

inline const std::filesystem::path default_unit_folder = "/etc/systemd/system";
inline const std::string default_systemctl = "systemctl";

class daemon {
public:
    bool init(const std::string& name, const std::string& display_name, const std::string& description,
              main_callback_t main_callback, control_callback_t control_callback);

    // The service entry: reports running, runs the main callback, reports stopped.
    static void service_main(dword argc, char** argv);

    // Sends the state to systemd (READY=1 for running, STOPPING=1 for stop pending).
    bool set_status(dword state);

    // Runs the service entry on a service thread while this thread turns SIGINT
    // and SIGTERM into stop controls; returns once the service has stopped.
    // Fails when systemd did not start the process (no notification socket).
    // The stop signals must have been blocked (block_stop_signals) before any
    // thread of the process was created.
    bool run();

    // Writes the unit running `executable` (made absolute, quoted) with the
    // arguments, then daemon-reload, enable and start.
    bool install(const std::filesystem::path& executable, const std::string& arguments);

    // Refuses while the service is active; a missing unit is success.
    bool uninstall();

    // Where units are written and which systemctl runs; tests point them at a
    // temporary folder and a stand-in.
    void set_unit_folder(std::filesystem::path folder) { unit_folder = std::move(folder); }
    void set_systemctl(std::string command) { systemctl = std::move(command); }

    // Blocks SIGINT and SIGTERM for every thread created afterwards, so that
    // run() receives them as stop controls. Call first thing in the process.
    static void block_stop_signals();

    // The unit's text for the given ExecStart= line.
    std::string unit_text(const std::string& exec_start) const;
    std::filesystem::path unit_path() const;

private:
    bool systemctl_ok(const std::vector<std::string>& arguments, std::string& error) const;

    bool initialized = false;
    std::string name;
    std::string display_name;
    std::string description;
    main_callback_t main_callback = nullptr;
    control_callback_t control_callback = nullptr;
    bool status_handle = false;
    std::filesystem::path unit_folder = default_unit_folder;
    std::string systemctl = default_systemctl;
};

// The process-wide daemon; the service entry reaches it directly.
extern daemon daemon_instance;

} // namespace ostrel::windows
