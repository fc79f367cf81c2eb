#pragma once

// Routes the shared logger into memory for the lifetime of the object, so a
// test can check which messages were logged at which level. Entries read
// "<level>|<message>", the message without its location prefix.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ostrel/common/log.hpp"

namespace ostrel_test {

class log_capture {
public:
    explicit log_capture(spdlog::level::level_enum level = spdlog::level::trace)
        : stream(std::make_shared<std::ostringstream>()), previous(ostrel::common::get_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
        sink->set_pattern("%l|%v");
        logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(level);
        ostrel::common::get_logger() = logger;
    }
    ~log_capture() { ostrel::common::get_logger() = previous; }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Every line as logged: "<level>|[LOC] <file>#L<line> [MSG] <text>".
    std::vector<std::string> raw() const {
        std::vector<std::string> lines;
        std::istringstream in(stream->str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // "<level>|<text>" with the location prefix removed.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& line : raw()) {
            const auto bar = line.find('|');
            const auto msg = line.find(" [MSG] ");
            out.push_back(msg == std::string::npos ? line : line.substr(0, bar + 1) + line.substr(msg + 7));
        }
        return out;
    }

    // Number of entries at level whose text contains part.
    std::size_t count(const std::string& level, const std::string& part = "") const {
        std::size_t n = 0;
        for (const auto& e : entries()) {
            if (e.rfind(level + "|", 0) == 0 && e.find(part, level.size() + 1) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    void clear() { stream->str({}); }
    spdlog::logger& get() { return *logger; }

private:
    std::shared_ptr<std::ostringstream> stream;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> previous;
};

} // namespace ostrel_test
