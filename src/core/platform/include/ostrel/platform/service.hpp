#pragma once

// The Linux side of running sondehost as a system service: systemd's
// readiness notifications, the administrator check through the effective
// user id, re-running through sudo, and running systemctl-like commands
// without a shell.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform::service {

// True when the process runs with the effective user id 0.
bool is_privileged();

// The absolute path of the running executable (/proc/self/exe); empty when unknown.
std::filesystem::path executable_file();

// Outcome of a child process: error is the errno of a failed start (0 when it
// started); exit_status is its exit code, or 128 + the signal that ended it.
struct command_result {
    int error = 0;
    int exit_status = -1;
    bool ok() const { return error == 0 && exit_status == 0; }
};

// Starts program (looked up in PATH when it has no '/') with the arguments as
// separate words, no shell, and waits for it.
command_result run_command(const std::string& program, const std::vector<std::string>& arguments);

// "program arg1 arg2" for messages.
std::string command_text(const std::string& program, const std::vector<std::string>& arguments);

// Runs file with the arguments through sudo and waits for it.
command_result run_elevated(const std::string& file, const std::vector<std::string>& arguments);

// True when systemd started the process with a notification socket (NOTIFY_SOCKET).
bool notify_socket_present();

// Sends one sd_notify state text ("READY=1", "STOPPING=1", ...); the sd_notify
// result: negative errno on failure, 0 without a socket, positive when sent.
int notify(const std::string& state);

// Blocks SIGINT and SIGTERM in the calling thread; threads created afterwards
// inherit the mask, so the signals wait for wait_stop_signal.
void block_stop_signals();

// Waits up to timeout for a blocked SIGINT or SIGTERM; the signal number, or 0.
int wait_stop_signal(std::chrono::milliseconds timeout);

// The text as one word of an ExecStart= line: double-quoted, with '\\' and '"'
// escaped and '%' and '$' doubled so that systemd expands nothing.
std::string quote_unit_word(const std::string& text);

} // namespace ostrel::platform::service
