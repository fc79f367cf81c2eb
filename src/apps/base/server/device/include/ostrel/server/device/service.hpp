#pragma once

// The service body of sondehost and what surrounds it: the process-wide main
// event loop with its work guard, the two ways of stopping it (signals and
// service stop controls), the service identity and the executable's names.

#include <string>
#include <system_error>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ostrel/windows/daemon.hpp"

namespace ostrel::server::device {

// The main event loop; the harness runs it, a signal or a stop control ends it.
extern asio::io_context main_context;
extern asio::executor_work_guard<asio::io_context::executor_type> main_work_guard;

inline const std::string service_name = "sondehost";
inline const std::string service_display_name = "Ostrel Technologies Service";
inline const std::string service_description =
    "The Ostrel Service detects and maintains a connection to all Ostrel USB devices.";

// Set once by the program entry before anything reads them.
extern std::string executable_path;
extern std::string executable_folder;
extern std::string executable_name;

// The service body: banner, signals, configuration, harness; returns when the
// main event loop has been stopped and everything is shut down.
void run_service(windows::dword argc, char** argv);

// True once run_service has ended without the service having run and stopped
// normally (configuration refused, a manager failing to start).
bool service_failed();

// The signal set's completion handler.
void on_signal(const std::error_code& error, int signal_number);

// The service control handler: stop and shutdown stop the main event loop.
windows::dword on_service_control(windows::dword control, windows::dword event_type, void* event_data, void* context);

} // namespace ostrel::server::device
