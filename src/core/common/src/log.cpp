/*
 * Sets up the process logger once and formats each line written through write_line. init_logging
 * creates a private data folder and builds a size-rotated file sink with restricted permissions,
 * plus an optional console sink. It stores the logger in the static that get_logger returns and
 * starts a background thread that flushes it every 100 ms. write_line prefixes each message with
 * its source location relative to the source root, loggable makes arbitrary text printable and
 * bounded, and the debug and trace switches adjust the logger's level.
 */
#include "ostrel/common/log.hpp"

#include <filesystem>
#include <condition_variable>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>

#include "ostrel/common/string.hpp"
#include "ostrel/platform/console.hpp"
#include "ostrel/platform/data_folder.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::common {

namespace {

// The rotating sink keeps the live file plus this many older ones.
constexpr std::size_t rotated_files = 3;
constexpr auto flush_interval = std::chrono::milliseconds(100);
constexpr unsigned log_file_mode = 0640;

// Set once the logger is configured; never cleared.
bool initialised = false;

// Backslashes become forward slashes so that Windows paths work with the prefix test in
// relative_source_path.
std::string generic_text(std::string text) {
    for (auto& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

// spdlog's own periodic flush only takes whole seconds; lines must reach the
// file within 100 ms.
class periodic_flusher {
public:
    // The jthread starts at once; on destruction it requests stop and joins. worker is declared
    // after mutex and wake, so it is destroyed first, and the thread has ended before the
    // primitives it waits on go away.
    explicit periodic_flusher(std::chrono::milliseconds interval)
        : worker([this, interval](std::stop_token stop) { run(stop, interval); }) {}

private:
    void run(const std::stop_token& stop, std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            // The predicate never holds, so the wait returns only on timeout or on a stop request,
            // which interrupts it immediately.
            wake.wait_for(lock, stop, interval, [] { return false; });
            if (stop.stop_requested()) {
                break;
            }
            if (const auto& logger = get_logger()) {
                logger->flush();
            }
        }
    }

    std::mutex mutex;
    std::condition_variable_any wake;
    std::jthread worker;
};

void start_periodic_flush() {
    // Constructed after the logger's static, so it stops before the logger goes.
    static periodic_flusher flusher(flush_interval);
}

// Log lines can tell more than every local user should read: the files are
// created, and an older one is reset, readable by owner and group only.
spdlog::file_event_handlers private_log_files() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) { platform::create_file(name, log_file_mode); };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        platform::limit_permissions(file, log_file_mode);
    };
    return handlers;
}

void report(const std::string& text) {
    std::cout << text << '\n';
    std::cout.flush();
}

// Reaching the level is what makes the log more verbose; never the reverse.
void raise_level(spdlog::level::level_enum target, const char* what, bool on) {
    const auto& logger = get_logger();
    if (!logger) {
        return;
    }
    // spdlog levels grow with severity. Worked: from info, enabling debug lowers the level to
    // debug. Switching debug off then asks for info, which is above debug, so the level stays at
    // debug.
    if (target > logger->level()) {
        return;
    }
    logger->set_level(target);
    if (std::string(what) == "debug") {
        OSTREL_INFO("debug logging {}", on ? "enabled" : "disabled");
    } else {
        OSTREL_INFO("trace logging {}", on ? "enabled" : "disabled");
    }
}

} // namespace

// Empty until init_logging succeeds. write_line and the other users in this file check for null,
// so their output is dropped until then.
std::shared_ptr<spdlog::logger>& get_logger() {
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

namespace detail {
void log_unknown_severity(std::int32_t value) {
    const auto& logger = get_logger();
    if (logger) {
        logger->warn("unknown severity level({}) using WARNING as fallback", value);
    }
}

void write_line(severity level, const log_site& site, fmt::string_view format, fmt::format_args args) {
    const auto& logger = get_logger();
    if (!logger) {
        return;
    }
    // Severities 0 to 4 are cast to the spdlog level with the same number. Any other value is
    // reported and written as warn.
    auto spd_level = static_cast<spdlog::level::level_enum>(level);
    const auto value = static_cast<std::int32_t>(level);
    if (value < 0 || value > 4) {
        log_unknown_severity(value);
        spd_level = spdlog::level::warn;
    }
    // Checked before formatting, so a suppressed line costs no formatting work.
    if (!logger->should_log(spd_level)) {
        return;
    }
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "[LOC] {}#L{} [MSG] ",
                   relative_source_path(site.file, source_root, build_root), site.line);
    fmt::vformat_to(std::back_inserter(text), format, args);
    logger->log(spd_level, spdlog::string_view_t(text.data(), text.size()));
}

std::string loggable(std::string_view text) {
    const auto size = text.size();
    // Worked: a newline becomes the two characters \n and byte 0x01 becomes \x01. Text over
    // max_logged_text is cut to that many bytes, and a note with the original size is appended. A
    // multi-byte character split by the cut fails the sequence check and is escaped byte by byte.
    const bool cut = size > max_logged_text;
    if (cut) {
        text = text.substr(0, max_logged_text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Bytes that form no UTF-8 character (device and peer texts may
        // hold any) are escaped like control characters.
        if (byte >= 0x80) {
            // Only a complete, well-formed sequence is copied as it is.
            if (const auto length = common::string::utf8_sequence_length(text, i); length != 0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); break;
        }
        ++i;
    }
    if (cut) {
        fmt::format_to(std::back_inserter(out), "...(cut, {} bytes)", size);
    }
    return out;
}

} // namespace detail

std::string relative_source_path(const std::string& source_file, const std::string& source_root,
                                 const std::string& build_root) {
    std::filesystem::path path(source_file);
    // Worked: build_root "/w/build" with "../src/a.cpp" normalises to "/w/src/a.cpp", and with
    // source_root "/w/" the result is "src/a.cpp".
    if (!source_file.empty() && !build_root.empty() && !path.has_root_name()) {
        // Relative paths are relative to the build folder.
        path = (std::filesystem::path(build_root) / path).lexically_normal();
    }
    const std::string text = generic_text(path.string());
    const std::string root = generic_text(source_root);
    if (root.empty()) {
        return text;
    }
    // The prefix test ignores ASCII case, so drive letters that differ only in case still match.
    // The cut uses root's length.
    if (string::starts_with(string::to_lower(text), string::to_lower(root))) {
        return text.substr(root.size());
    }
    return text;
}

bool init_logging(const std::string& stem, const std::string& pattern, bool console, std::uint64_t max_size,
                  bool machine_wide, std::string& out_path) {
    // A second call returns true at once and leaves out_path unchanged.
    if (initialised) {
        return true;
    }
    const auto root = platform::data_root(machine_wide);
    if (!root) {
        report("Error: Unable to get data folder environment variable");
        return false;
    }
    const std::filesystem::path folder = *root / "Ostrel";
    std::error_code ec;
    // The folder holds the configuration and the brokers' passwords too.
    if (!platform::create_private_folder(folder, ec)) {
        report("Error: Unable to create log directory: " + folder.string() + " (" + ec.message() + ")");
        return false;
    }
    const std::filesystem::path file = folder / (stem + "-log.log");
    out_path = file.string();
    try {
        std::vector<spdlog::sink_ptr> sinks;
        // max_size applies per file. false means the sink does not rotate at open, so an existing
        // log is appended to.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.string(), static_cast<std::size_t>(max_size), rotated_files, false, private_log_files()));
        if (console) {
            sinks.push_back(platform::make_color_console_sink());
        }
        auto logger = std::make_shared<spdlog::logger>("ostrel", sinks.begin(), sinks.end());
        logger->set_pattern(pattern, spdlog::pattern_time_type::local);
        logger->set_level(spdlog::level::info);
        get_logger() = logger;
        // Also made spdlog's default logger, so code that logs through the default reaches the
        // same sinks.
        spdlog::set_default_logger(logger);
    } catch (const spdlog::spdlog_ex& e) {
        report("Error: Unable to create log file: " + file.string() + " (" + e.what() + ")");
        return false;
    }
    // Started only after get_logger has been set, so the first flush finds the logger.
    start_periodic_flush();
    initialised = true;
    OSTREL_INFO("=============================================================");
    OSTREL_INFO("logs initialized using log app file({})", out_path);
    return true;
}

void set_debug_logging(bool on) { raise_level(on ? spdlog::level::debug : spdlog::level::info, "debug", on); }

void set_trace_logging(bool on) { raise_level(on ? spdlog::level::trace : spdlog::level::info, "trace", on); }

} // namespace ostrel::common
