/*
 * Catches fatal signals, writes a report file and, for an abort, one log line, then lets the
 * signal kill the process. install_crash_report copies the paths and text into static buffers,
 * records the UTC offset and loads the unwinder, so the handler needs no allocation, locale or
 * stdio. on_fatal_signal lets only its first caller through the reporting flag, writes with raw
 * write calls, restores the default action and raises the signal again.
 */
#include "ostrel/platform/crash_report.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Set before the handlers are installed; read only inside them.
char report_path[4096];
char abort_log_path[4096];
char abort_log_text[1024];
long utc_offset = 0; // seconds east of UTC at install
// Never cleared, so each process writes at most one report, however many threads crash.
std::atomic_flag reporting = ATOMIC_FLAG_INIT;
std::atomic<bool> abort_line_skipped{false};
// The handler reads abort_line_skipped, so its atomic must not depend on a lock.
static_assert(std::atomic<bool>::is_always_lock_free, "read inside a signal handler");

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
void write_all(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        // A zero-byte write, or any error other than an interrupted call, abandons the rest, since
        // the handler has nowhere to report it.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void put(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

void put_number(int fd, unsigned long long value, unsigned base) {
    // 32 bytes hold the 20 decimal digits of a 64-bit value plus the terminator. Digits fill from
    // the end backwards, so 255 in base 16 prints as 0xff.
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

// A fixed-size line assembled on the stack, so that it reaches the file in
// one write and never interleaves with other threads' log lines.
struct line_buffer {
    char text[2048];
    std::size_t size = 0;

    void add(const char* part) {
        while (*part != '\0' && size < sizeof(text)) {
            text[size++] = *part++;
        }
    }
    void add_number(unsigned long long value, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < static_cast<int>(sizeof(digits)));
        // Pads with zeros up to width. Digits are collected lowest first, so 5 with width 2 is
        // stored as "50" and copied out reversed as "05".
        for (; n < width && n < static_cast<int>(sizeof(digits)); ++n) {
            digits[n] = '0';
        }
        while (n > 0 && size < sizeof(text)) {
            text[size++] = digits[--n];
        }
    }
};

// "YYYY-MM-DD HH:MM:SS.mmm" of a local time given as seconds and
// milliseconds since the epoch; civil date from the day count, as
// localtime_r may not be called here.
void add_time(line_buffer& line, long long seconds, long milliseconds) {
    // Rounds down to the earlier day so that rest stays within 0..86399. For example, seconds -1
    // gives day -1 and rest 86399, which is 1969-12-31 23:59:59.
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 0000-03-01 so that leap days fall at the end of a year. For seconds 0 this
    // gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and year 1970.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    line.add_number(static_cast<unsigned long long>(year), 4);
    line.add("-");
    line.add_number(static_cast<unsigned long long>(month), 2);
    line.add("-");
    line.add_number(static_cast<unsigned long long>(day), 2);
    line.add(" ");
    line.add_number(static_cast<unsigned long long>(rest / 3600), 2);
    line.add(":");
    line.add_number(static_cast<unsigned long long>(rest / 60 % 60), 2);
    line.add(":");
    line.add_number(static_cast<unsigned long long>(rest % 60), 2);
    line.add(".");
    line.add_number(static_cast<unsigned long long>(milliseconds), 3);
}

void write_abort_line() {
    // Skipped when skip_abort_log_line was called or when the stored log path has no characters.
    if (abort_line_skipped.load() || abort_log_path[0] == '\0') {
        return;
    }
    // Only an existing log is written to: a missing one stays missing.
    const int fd = ::open(abort_log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    line_buffer line;
    line.add("[");
    // tv_sec plus the offset recorded at install gives local seconds. Nanoseconds become
    // milliseconds, so 123456789 ns becomes 123.
    add_time(line, static_cast<long long>(now.tv_sec) + utc_offset, now.tv_nsec / 1000000);
    line.add("] [");
    line.add_number(static_cast<unsigned long long>(::getpid()));
    line.add(":");
    line.add_number(static_cast<unsigned long long>(::syscall(SYS_gettid)));
    line.add("] [error] ");
    line.add(abort_log_text);
    // When the text filled the buffer, its last byte makes way for the line end, so the line still
    // ends with a line break.
    if (line.size == sizeof(line.text)) {
        --line.size;
    }
    line.text[line.size++] = '\n';
    write_all(fd, line.text, line.size);
    ::close(fd);
}

void write_report(int sig, const siginfo_t* info) {
    // O_TRUNC replaces any earlier report at that path, and mode 0600 lets only the owner read it.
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
    // si_addr holds a fault address only for the hardware faults, so SIGABRT leaves it out.
    if (info && sig != SIGABRT) {
        put(fd, "\nfault address: ");
        put_number(fd, reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    put(fd, "\nbacktrace:\n");
    void* frames[64];
    // Up to 64 frames. backtrace_symbols_fd writes one line per frame straight to the descriptor.
    const int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    // Only the first crashing thread writes; any other goes straight on to die.
    if (!reporting.test_and_set()) {
        if (sig == SIGABRT) {
            write_abort_line();
        }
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

bool install_crash_report(const std::string& path, const abort_log_line& abort_line, std::string& error) {
    // The >= checks leave room for the terminating NUL, which the memcpy calls below copy along
    // with the text.
    if (path.size() >= sizeof(report_path)) {
        error = "crash report path too long";
        return false;
    }
    if (abort_line.log_path.size() >= sizeof(abort_log_path) || abort_line.text.size() >= sizeof(abort_log_text)) {
        error = "abort log path or text too long";
        return false;
    }
    std::memcpy(report_path, path.c_str(), path.size() + 1);
    std::memcpy(abort_log_path, abort_line.log_path.c_str(), abort_line.log_path.size() + 1);
    std::memcpy(abort_log_text, abort_line.text.c_str(), abort_line.text.size() + 1);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_gmtoff is in seconds east of UTC. If localtime_r fails, the abort line shows UTC.
    utc_offset = ::localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    // Installing again undoes an earlier skip_abort_log_line.
    abort_line_skipped.store(false);
    // The first backtrace loads the unwinder; do it now, not inside a handler.
    void* frame = nullptr;
    ::backtrace(&frame, 1);
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : fatal_signals) {
        // On failure, the handlers already installed for the earlier signals in fatal_signals stay
        // in place.
        if (::sigaction(sig, &action, nullptr) != 0) {
            error = std::string("sigaction(") + signal_name(sig) + "): " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void skip_abort_log_line() { abort_line_skipped.store(true); }

} // namespace ostrel::platform
