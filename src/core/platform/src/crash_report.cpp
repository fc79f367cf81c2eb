#include "ostrel/platform/crash_report.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Set before the handlers are installed; read only inside them.
char report_path[4096];
std::atomic_flag reporting = ATOMIC_FLAG_INIT;

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "unknown";
    }
}

// The pieces below use no allocation, no locale and no stdio.
void put(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void put_number(int fd, unsigned long long value, unsigned base) {
    char digits[32];
    char* p = digits + sizeof(digits);
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    if (base == 16) {
        put(fd, "0x");
    }
    put(fd, p);
}

void write_report(int sig, const siginfo_t* info) {
    const int fd = ::open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    put(fd, "signal: ");
    put_number(fd, static_cast<unsigned>(sig), 10);
    put(fd, " (");
    put(fd, signal_name(sig));
    put(fd, ")\npid: ");
    put_number(fd, static_cast<unsigned long long>(::getpid()), 10);
    put(fd, "\nthread id: ");
    put_number(fd, static_cast<unsigned long long>(::syscall(SYS_gettid)), 10);
    if (info && sig != SIGABRT) {
        put(fd, "\nfault address: ");
        put_number(fd, reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    put(fd, "\nbacktrace:\n");
    void* frames[64];
    const int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    // Only the first crashing thread writes; any other goes straight on to die.
    if (!reporting.test_and_set()) {
        write_report(sig, info);
    }
    // Default action, then the signal again: a fault re-executes and dies,
    // a raised signal is delivered once this handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

} // namespace

bool install_crash_report(const std::string& path, std::string& error) {
    if (path.size() >= sizeof(report_path)) {
        error = "crash report path too long";
        return false;
    }
    std::memcpy(report_path, path.c_str(), path.size() + 1);
    // The first backtrace loads the unwinder; do it now, not inside a handler.
    void* frame = nullptr;
    ::backtrace(&frame, 1);
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : fatal_signals) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            error = std::string("sigaction(") + signal_name(sig) + "): " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace ostrel::platform
