/*
 * Runs the device service's main body and stops it on request. run_service logs a banner, raises
 * the descriptor limit, waits for SIGINT or SIGTERM on main_context, moves into the executable's
 * folder, loads the configuration and gives it with main_context to a harness. A harness that
 * fails to load or run sets the failed flag that service_failed reports. Stops come from on_signal
 * or from on_service_control (stop and shutdown only); both go through release_main_loop, which
 * drops the work guard once and stops main_context. executable_path, executable_folder and
 * executable_name must be set before run_service, which uses them to log, change directory and
 * pick the configuration.
 */
#include "ostrel/server/device/service.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>

#include <asio/signal_set.hpp>

#include "ostrel/build/info.hpp"
#include "ostrel/common/config_file.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/platform/descriptors.hpp"
#include "ostrel/server/device/config.hpp"
#include "ostrel/server/device/harness.hpp"

namespace ostrel::server::device {

// The guard keeps run() on this context from returning while it has no work, until
// release_main_loop resets it.
asio::io_context main_context;
asio::executor_work_guard<asio::io_context::executor_type> main_work_guard = asio::make_work_guard(main_context);

std::string executable_path;
std::string executable_folder;
std::string executable_name;

namespace {

// A signal and a stop control can arrive together on two threads; only the
// first releases the guard.
std::atomic<bool> work_guard_owned{true};
// Set by run_service when the harness cannot load or start; main turns it into exit code 1.
std::atomic<bool> failed{false};

void release_main_loop() {
    if (work_guard_owned.exchange(false)) {
        main_work_guard.reset();
    }
    // stop runs on every call, the second included. Calling it twice is harmless, and it makes
    // run() return as soon as possible even with handlers still pending.
    main_context.stop();
}

void log_banner() {
    const std::string dashes(61, '-');
    const std::string equals(61, '=');
    OSTREL_INFO("{}", dashes);
    OSTREL_INFO("Ostrel Device Service version information");
    OSTREL_INFO("project name:         {}", ostrel::build::project_name);
    OSTREL_INFO("executable full name: {}", executable_path);
    OSTREL_INFO("executable name:      {}", executable_name);
    OSTREL_INFO("service name:         {}", service_name);
    OSTREL_INFO("service display name  {}", service_display_name);
    OSTREL_INFO("project version:      {}", ostrel::build::project_version);
    OSTREL_INFO("git branch:           {}", ostrel::build::git_branch);
    OSTREL_INFO("git tag:              {}", ostrel::build::git_tag);
    OSTREL_INFO("git hash:             {}", ostrel::build::git_hash);
    OSTREL_INFO("git describe:         {}", ostrel::build::git_describe);
    OSTREL_INFO("build time:           {}", ostrel::build::build_time);
    OSTREL_INFO("dev mode:             {}", ostrel::build::dev_mode);
    OSTREL_INFO("version string:       {}", ostrel::build::version_string);
    OSTREL_INFO("{}", equals);
}

} // namespace

bool service_failed() { return failed; }

void run_service(windows::dword, char**) {
    log_banner();
    // The HTTP server sizes its connection limit from this.
    OSTREL_INFO("open file limit: {}", ostrel::platform::raise_descriptor_limit());

    // SIGSEGV stays with its default action: a crash must end the process, not
    // be taken for a stop request while the faulting thread spins.
    asio::signal_set signals(main_context, SIGINT, SIGTERM);
    // The wait is armed once, and on_signal does not re-arm it. Its handler runs only on a thread
    // that runs main_context. The signal_set lives on this function's stack, so the registration
    // ends when run_service returns.
    signals.async_wait(on_signal);

    std::error_code error;
    // Relative paths used afterwards resolve against the executable's folder. A failure only
    // warns, and the service goes on in the old directory.
    std::filesystem::current_path(executable_folder, error);
    if (error) {
        OSTREL_WARN("unable to change the current directory to({}): {}", executable_folder, error.message());
    }

    config configuration;
    ostrel::common::load_config(ostrel::common::data_folder(true), executable_name, true, configuration);

    harness service_harness;
    // Both failures return early with failed set, so main exits 1 in dev mode and in service mode
    // alike.
    if (!service_harness.load(configuration)) {
        OSTREL_ERROR("unable to load config into harness");
        failed = true;
        return;
    }
    if (!service_harness.run(service_name, main_context)) {
        OSTREL_ERROR("service is unable to start");
        OSTREL_WARN("Check that no other instances of the service is running");
        OSTREL_INFO("service stopped gracefully");
        failed = true;
        return;
    }
    OSTREL_INFO("service started gracefully");
    OSTREL_INFO("service stopped gracefully");
}

// An error is logged but does not change the outcome: the loop is released in every case. For
// example, a cancelled wait reports operation_aborted with signal number 0, which the default
// branch logs.
void on_signal(const std::error_code& error, int signal_number) {
    if (error) {
        OSTREL_WARN("signals error: ({})", error.message());
    }
    switch (signal_number) {
    case SIGINT: OSTREL_WARN("SIGINT signal caught"); break;
    case SIGTERM: OSTREL_WARN("SIGTERM signal caught"); break;
    default: OSTREL_WARN("signal {} caught", signal_number);
    }
    release_main_loop();
    OSTREL_WARN("signal handling done");
}

// Every control other than stop and shutdown returns 0 untouched. A failed stop-pending status is
// only logged, and the loop is still released.
windows::dword on_service_control(windows::dword control, windows::dword, void*, void*) {
    if (control != windows::service_control_stop && control != windows::service_control_shutdown) {
        return 0;
    }
    if (!windows::daemon_instance.set_status(windows::service_stop_pending)) {
        OSTREL_ERROR("service unable to set status to SERVICE_STOP_PENDING");
    }
    release_main_loop();
    return 0;
}

} // namespace ostrel::server::device
