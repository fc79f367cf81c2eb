/*
 * Wraps the process-level calls a systemd service needs: running a command and waiting for it,
 * running one through sudo, sending sd_notify states, and blocking and awaiting SIGINT and
 * SIGTERM. block_stop_signals must run before other threads start, so that sigtimedwait in
 * wait_stop_signal receives these signals instead of a default handler.
 */
#include "ostrel/platform/service.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include <systemd/sd-daemon.h>

extern char** environ;

namespace ostrel::platform::service {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

bool is_privileged() { return ::geteuid() == 0; }

std::filesystem::path executable_file() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return path;
}

// Looks program up on PATH and waits for it. result.error holds a spawn or wait errno; otherwise
// exit_status is the exit code, or 128 plus the signal number for a killed child, so SIGKILL gives
// 137.
command_result run_command(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // The child must not inherit blocked stop signals: it would ignore a stop.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    command_result result;
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        result.error = spawned;
        return result;
    }
    int status = 0;
    // Retries a waitpid interrupted by a signal; any other error is returned as result.error.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_status = 128 + WTERMSIG(status);
    }
    return result;
}

std::string command_text(const std::string& program, const std::vector<std::string>& arguments) {
    std::string text = program;
    for (const auto& argument : arguments) {
        text += ' ';
        text += argument;
    }
    return text;
}

command_result run_elevated(const std::string& file, const std::vector<std::string>& arguments) {
    // The "--" ends sudo's own options, so a file name starting with a dash is still taken as the
    // command.
    std::vector<std::string> words{"--", file};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_command("sudo", words);
}

bool notify_socket_present() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

// sd_notify returns a negative errno on failure and 0 when no notification socket is set.
int notify(const std::string& state) { return ::sd_notify(0, state.c_str()); }

void block_stop_signals() {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_stop_signal(std::chrono::milliseconds timeout) {
    const sigset_t set = stop_signals();
    // The timeout is split into whole seconds and leftover nanoseconds: 1500 ms becomes 1 s and
    // 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds);
    const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
    const int signal = ::sigtimedwait(&set, nullptr, &wait);
    // A timeout and an error both give 0, so a positive result always means SIGINT or SIGTERM
    // arrived.
    return signal > 0 ? signal : 0;
}

// Makes text one word of a systemd unit line. Backslash and double quote get a backslash, and %
// and $ are doubled so systemd keeps them literal: a%b becomes "a%%b".
std::string quote_unit_word(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += "$$"; break;
        default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace ostrel::platform::service
