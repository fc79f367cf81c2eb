/*
 * Implements the daemon class for systemd. init stores the name and callbacks once, run starts
 * service_main on a thread and turns stop signals into stop controls, and install and uninstall
 * manage the unit file through systemctl. service_main works on daemon_instance directly and sets
 * status_handle, and set_status refuses to report before that. Every state report goes out through
 * sd_notify as READY, STOPPING and STATUS lines.
 */
#include "ostrel/windows/daemon.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ostrel/common/log.hpp"
#include "ostrel/platform/service.hpp"
#include "ostrel/windows/utils.hpp"

namespace ostrel::windows {

namespace fs = std::filesystem;

// service_main is static and gets no object, so it uses this instance; run on any other instance
// would still start this instance's callbacks.
daemon daemon_instance;

namespace {

// Every state report also says what the service is doing, for systemctl status.
std::string notify_text(dword state) {
    // Unknown states still produce a STATUS line with the number, such as "STATUS=state 7".
    switch (state) {
    case service_running: return "READY=1\nSTATUS=running";
    case service_stop_pending: return "STOPPING=1\nSTATUS=stopping";
    case service_start_pending: return "STATUS=starting";
    case service_stopped: return "STATUS=stopped";
    default: return fmt::format("STATUS=state {}", state);
    }
}

// A spawn or wait failure shows as its errno; otherwise the full command and exit status appear,
// as in "'systemctl enable x' ended with status 1".
std::string command_error(const std::string& program, const std::vector<std::string>& arguments,
                          const platform::service::command_result& result) {
    if (result.error != 0) {
        return error_message(result.error);
    }
    return fmt::format("'{}' ended with status {}", platform::service::command_text(program, arguments),
                       result.exit_status);
}

} // namespace

bool daemon::init(const std::string& service_name, const std::string& service_display_name,
                  const std::string& service_description, main_callback_t main, control_callback_t control) {
    // A second init is refused, so the name and callbacks cannot change after the first success;
    // on any refusal nothing is stored.
    if (initialized) {
        OSTREL_ERROR("cannot initialize: already initialized");
        return false;
    }
    if (main == nullptr) {
        OSTREL_ERROR("cannot initialize: main_callback is nullptr");
        return false;
    }
    if (control == nullptr) {
        OSTREL_ERROR("cannot initialize: control_callback is nullptr");
        return false;
    }
    initialized = true;
    name = service_name;
    display_name = service_display_name;
    description = service_description;
    main_callback = main;
    control_callback = control;
    return true;
}

void daemon::service_main(dword argc, char** argv) {
    auto& self = daemon_instance;
    // status_handle is never cleared, so service_main runs at most once per process.
    if (self.status_handle) {
        OSTREL_ERROR("unable to run main: already running");
        return;
    }
    // Under systemd the control handler needs no registration: stop requests
    // reach run() as signals, which calls the control callback.
    self.status_handle = true;
    if (!self.set_status(service_running)) {
        OSTREL_ERROR("unable to set service status running: exiting");
        return;
    }
    OSTREL_INFO("service {} started", self.name);
    // The body runs on run's service thread and must return for run to end.
    self.main_callback(argc, argv);
    OSTREL_INFO("service {} stopped", self.name);
    if (!self.set_status(service_stopped)) {
        OSTREL_ERROR("unable to set service status stopped: exiting");
    }
}

bool daemon::set_status(dword state) {
    if (!status_handle) {
        OSTREL_ERROR("status handle is nullptr");
        return false;
    }
    const int result = platform::service::notify(notify_text(state));
    if (result < 0) {
        OSTREL_ERROR("unable to set the service status to {} with error: {}", state, error_message(-result));
        return false;
    }
    return true;
}

void daemon::block_stop_signals() { platform::service::block_stop_signals(); }

bool daemon::run() {
    // Without NOTIFY_SOCKET the process was not started by systemd with a notification socket, and
    // run reports ENOTCONN.
    if (!platform::service::notify_socket_present()) {
        OSTREL_ERROR("unable to start the service dispatcher with error: {}", error_message(ENOTCONN));
        return false;
    }
    std::atomic<bool> finished{false};
    // The body's argv is just the service name and a null entry; the pointer is into name, which
    // must stay unchanged while the thread runs.
    std::vector<char*> arguments{name.data(), nullptr};
    std::thread service([&] {
        service_main(1, arguments.data());
        finished = true;
    });
    // Waits at most 100 ms at a time so the loop notices the service thread finishing. Each SIGINT
    // or SIGTERM received calls the control callback with a stop code and no event data.
    while (!finished) {
        if (platform::service::wait_stop_signal(std::chrono::milliseconds(100)) != 0) {
            control_callback(service_control_stop, 0, nullptr, nullptr);
        }
    }
    service.join();
    return true;
}

fs::path daemon::unit_path() const { return unit_folder / (name + ".service"); }

// The first line is a comment holding description, and Description= takes display_name.
// Type=notify makes systemd wait for READY=1 before it counts the service as started.
std::string daemon::unit_text(const std::string& exec_start) const {
    return fmt::format("# {}\n"
                       "[Unit]\n"
                       "Description={}\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "ExecStart={}\n"
                       "\n"
                       "[Install]\n"
                       "WantedBy=multi-user.target\n",
                       description, display_name, exec_start);
}

bool daemon::systemctl_ok(const std::vector<std::string>& arguments, std::string& error) const {
    const auto result = platform::service::run_command(systemctl, arguments);
    if (result.ok()) {
        return true;
    }
    error = command_error(systemctl, arguments, result);
    return false;
}

// Checks the unit folder, builds ExecStart from the quoted absolute executable followed by the
// arguments as given, and creates the unit file. It then runs daemon-reload, enable and start in
// that order; a failure stops the sequence and leaves the earlier steps in place.
bool daemon::install(const fs::path& executable, const std::string& arguments) {
    OSTREL_INFO("installing service {}", name);
    std::error_code error;
    if (!fs::is_directory(unit_folder, error)) {
        OSTREL_ERROR("unable to open the service manager with error: {}",
                     error_message(error ? error.value() : ENOENT));
        return false;
    }

    const auto absolute = fs::absolute(executable, error);
    const auto path_text = absolute.string();
    // A line break in the path would end the ExecStart= line, so such a path is rejected with
    // EINVAL.
    if (error || path_text.find_first_of("\r\n") != std::string::npos) {
        OSTREL_ERROR("failed to create service {} with error: {}", name, error_message(error ? error.value() : EINVAL));
        return false;
    }
    const auto exec_start = platform::service::quote_unit_word(path_text) + (arguments.empty() ? "" : " " + arguments);

    const auto path = unit_path();
    // "x": an existing unit is never overwritten.
    std::FILE* file = std::fopen(path.c_str(), "wx");
    if (file == nullptr) {
        OSTREL_ERROR("failed to create service {} with error: {}", name, error_message(errno));
        return false;
    }
    const auto text = unit_text(exec_start);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // errno is saved before fclose can change it; a close failure after a complete write reports
    // fclose's errno instead.
    int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && !closed) {
        write_error = errno;
    }
    if (!written || !closed) {
        // A partly written unit is removed, so a later install is not refused by "x" with EEXIST.
        fs::remove(path, error);
        OSTREL_ERROR("failed to create service {} with error: {}", name, error_message(write_error));
        return false;
    }

    std::string failure;
    if (!systemctl_ok({"daemon-reload"}, failure) || !systemctl_ok({"enable", name}, failure)) {
        OSTREL_ERROR("failed to create service {} with error: {}", name, failure);
        return false;
    }
    if (!systemctl_ok({"start", name}, failure)) {
        OSTREL_ERROR("unable to start the service {} with error: {}", name, failure);
        return false;
    }
    OSTREL_INFO("installed service {} successfully", name);
    return true;
}

bool daemon::uninstall() {
    OSTREL_INFO("uninstalling service {}", name);
    std::error_code error;
    if (!fs::is_directory(unit_folder, error)) {
        OSTREL_ERROR("unable to open the service manager with error: {}",
                     error_message(error ? error.value() : ENOENT));
        return false;
    }
    const auto path = unit_path();
    // symlink_status makes a dangling link still count as a unit to remove. not_found is checked
    // before error because a missing file also sets error.
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) {
        OSTREL_INFO("service {} doesn't exist: no need to uninstall", name);
        return true;
    }
    if (error) {
        OSTREL_ERROR("unable to open the service {} with error: {}", name, error_message(error.value()));
        return false;
    }

    const std::vector<std::string> query{"is-active", "--quiet", name};
    const auto active = platform::service::run_command(systemctl, query);
    // Only a failure to run systemctl is an error here; any nonzero exit of is-active means not
    // active.
    if (active.error != 0) {
        OSTREL_ERROR("unable to query status for service {} with error: {}", name,
                     command_error(systemctl, query, active));
        return false;
    }
    const bool running = active.exit_status == 0;
    OSTREL_INFO("service {} is {}", name, running ? "running" : "not running");
    if (running) {
        OSTREL_WARN("service is running: cannot uninstall");
        OSTREL_WARN("stop the service before uninstalling");
        return false;
    }

    std::string failure;
    // stop settles a unit that is still starting or stopping.
    if (!systemctl_ok({"stop", name}, failure) || !systemctl_ok({"disable", name}, failure)) {
        OSTREL_ERROR("unable to delete the service {} with error: {}", name, failure);
        return false;
    }
    // A file that vanished since the check (false without error) is not a failure.
    if (!fs::remove(path, error) && error) {
        OSTREL_ERROR("unable to delete the service {} with error: {}", name, error_message(error.value()));
        return false;
    }
    // Reloading after the file is gone makes systemd drop the unit.
    if (!systemctl_ok({"daemon-reload"}, failure)) {
        OSTREL_ERROR("unable to delete the service {} with error: {}", name, failure);
        return false;
    }
    OSTREL_INFO("service uninstalled");
    return true;
}

} // namespace ostrel::windows
