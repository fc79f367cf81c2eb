// sondehost: the device service. One mode per start: development mode in the
// console, or the system service's run, install and uninstall.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ostrel/build/info.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/platform/service.hpp"
#include "ostrel/server/device/service.hpp"
#include "ostrel/windows/daemon.hpp"
#include "ostrel/windows/utils.hpp"

namespace sd = ostrel::server::device;
namespace win = ostrel::windows;

// Exactly one mode flag is accepted. Logging is named after that mode. The program then either
// runs the service in the console (--dev) or, once it holds administrator rights, runs, installs
// or uninstalls the system service. It exits 0 on success or after printing help or version, and 1
// on any failure.
int main(int argc, char** argv) {
    bool dev = false;
    bool run = false;
    bool install = false;
    bool uninstall = false;

    CLI::App app{"Ostrel Technologies Device Service"};
    try {
        app.set_version_flag("--version", std::string(ostrel::build::project_version),
                             "Display program version information and exit");
        auto* dev_flag = app.add_flag("-d,--dev", dev, "Runs the ostrel technologies service in dev mode");
        auto* run_flag = app.add_flag("-r,--run", run, "Runs the ostrel technologies service as a windows service");
        auto* install_flag = app.add_flag("-i,--install", install,
                                          "Installs the ostrel technologies service as a windows service");
        auto* uninstall_flag = app.add_flag("-u,--uninstall", uninstall,
                                            "Uninstalls the ostrel technologies service from windows");
        auto* mode = app.add_option_group("mode", "");
        mode->add_option(dev_flag);
        mode->add_option(run_flag);
        mode->add_option(install_flag);
        mode->add_option(uninstall_flag);
        // All four mode flags sit in one group that requires exactly one of them, so giving no
        // flag or two flags (for example -d -r) makes parse throw a ParseError, which is printed
        // below and exits 1.
        mode->require_option(1);
        // CLI11 reports help and version requests as exceptions thrown from parse. They derive
        // from ParseError, so their handlers must come before the ParseError one, or a help
        // request would be reported as an error. Each of them exits 0 before any logging exists.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::endl;
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All) << std::endl;
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << ostrel::build::project_version << std::endl;
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 1;
    }

    if (run) {
        // Stop requests from systemd must reach the dispatcher: block them
        // before any thread (the logger's flusher included) exists.
        win::daemon::block_stop_signals();
    }

    // argv[0] is kept as given and may be relative. An empty argv leaves the path empty.
    sd::executable_path = argc > 0 ? argv[0] : "";
    {
        const std::filesystem::path path(sd::executable_path);
        sd::executable_name = ostrel::common::string::stem(sd::executable_path.c_str());
        // The copy is needed because remove_filename changes its path in place. It keeps the
        // trailing separator: /opt/svc/sondehost gives /opt/svc/, while a bare sondehost gives an
        // empty folder.
        sd::executable_folder = std::filesystem::path(path).remove_filename().string();
    }

    // Each mode logs under its own name: for an executable named sondehost, --run logs as
    // sondehost-run and --install as sondehost-install, while dev mode keeps the bare name.
    std::string stem = sd::executable_name;
    if (run) {
        stem += "-run";
    } else if (install) {
        stem += "-install";
    } else if (uninstall) {
        stem += "-uninstall";
    }

    std::string log_path;
    const bool logging = ostrel::common::init_logging(stem, "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$", true,
                                                      100000000, true, log_path);
    // An unprivileged install or uninstall may not create the machine-wide
    // data folder yet; the run it hands over to through sudo can, so that is
    // no reason to stop before handing over.
    const bool hands_over = (install || uninstall) && !win::is_admin();
    // Dev mode, --run, and an install or uninstall already running as administrator all stop here
    // with 1 when logging could not be set up.
    if (!logging && !hands_over) {
        OSTREL_WARN("failed to initialize logging: exiting");
        return 1;
    }

    if (dev) {
        OSTREL_INFO("running in dev mode");
        // run_service ignores both arguments and reads only the executable globals set above. The
        // exit code comes from the failed flag, which it sets when the harness cannot load or
        // start.
        sd::run_service(0, nullptr);
        return sd::service_failed() ? 1 : 0;
    }

    // The absolute path of this very program: what sudo re-runs and what the
    // unit starts, whatever PATH or the current directory hold.
    auto self = ostrel::platform::service::executable_file();
    // When the platform cannot name the program's own file, argv[0] is used, made absolute against
    // the current directory.
    if (self.empty()) {
        self = std::filesystem::absolute(sd::executable_path);
    }

    // Every mode other than dev needs administrator rights. Without them the program restarts
    // itself elevated with the same arguments, and this instance exits 0 once that start succeeds.
    if (!win::is_admin()) {
        // argv + 1 drops the program name, so only the flags are passed on.
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        if (win::run_as_admin(self.string(), arguments)) {
            OSTREL_INFO("restarting with administrator privileges");
            return 0;
        }
        OSTREL_ERROR("unable to start with administrator privileges");
        // Logging can only be missing here for an unprivileged install or uninstall, because every
        // other case stopped earlier; stderr then carries the failure instead.
        if (!logging) {
            std::cerr << "unable to start with administrator privileges" << std::endl;
        }
        return 1;
    }

    OSTREL_INFO("running with administrator privileges");
    // Every administrator mode needs this registration first: it hands the daemon the service's
    // names and texts, run_service as its main body and on_service_control for stop and shutdown.
    if (!win::daemon_instance.init(sd::service_name, sd::service_display_name, sd::service_description, sd::run_service,
                                   sd::on_service_control)) {
        return 1;
    }

    if (run) {
        OSTREL_INFO("starting service {} daemon", sd::service_name);
        // Once run returns, the exit code still reports a run_service that could not load or start
        // its harness.
        if (!win::daemon_instance.run()) {
            OSTREL_ERROR("Ostrel Technologies Service daemon failed to run");
            return 1;
        }
        OSTREL_INFO("service {} daemon: stopped", sd::service_name);
        return sd::service_failed() ? 1 : 0;
    }
    if (install) {
        OSTREL_INFO("installing service {}", sd::service_name);
        // The installed service starts this absolute path with --run, the only mode that enters
        // the daemon's run.
        if (!win::daemon_instance.install(self, "--run")) {
            OSTREL_ERROR("Ostrel Technologies Service daemon failed to install");
            return 1;
        }
        OSTREL_INFO("installing service {}: done", sd::service_name);
        return 0;
    }
    // Only uninstall remains here, since the group allowed exactly one flag and dev, run and
    // install have all returned.
    OSTREL_INFO("uninstalling service {}", sd::service_name);
    if (!win::daemon_instance.uninstall()) {
        OSTREL_ERROR("Ostrel Technologies Service daemon failed to uninstall");
        return 1;
    }
    OSTREL_INFO("uninstalling service {}: done", sd::service_name);
    return 0;
}
