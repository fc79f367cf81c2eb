#pragma once

// Routes the process logger into memory for the lifetime of the object so that a
// test can read the messages a call logged.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <ostrel/common/log.hpp>

namespace ostrel::test {

class log_capture {
public:
    log_capture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("sim-test", sink_);
        logger->set_level(spdlog::level::trace);
        previous_ = ostrel::common::get_logger();
        ostrel::common::get_logger() = logger;
    }
    ~log_capture() { ostrel::common::get_logger() = previous_; }

    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Message texts (after the location prefix) at the given level name ("warning", "info", ...).
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& line : sink_->last_formatted()) {
            const auto bar = line.find('|');
            if (line.substr(0, bar) != level) {
                continue;
            }
            auto text = line.substr(bar + 1);
            const auto marker = text.find("[MSG] ");
            if (marker != std::string::npos) {
                text = text.substr(marker + 6);
            }
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            out.push_back(text);
        }
        return out;
    }

    std::vector<std::string> warnings() const { return messages("warning"); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace ostrel::test
