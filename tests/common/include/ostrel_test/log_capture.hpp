#pragma once

// Routes the shared logger into memory for the lifetime of the object, so a
// test can check which messages were logged at which level. Entries read
// "<level>|<message>", the message without its location prefix. Reading is
// safe while other threads log.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ostrel/common/log.hpp"

namespace ostrel_test {

class log_capture {
public:
    explicit log_capture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink(std::make_shared<record_sink>()), previous(ostrel::common::get_logger()) {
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
        for (const auto& r : sink->records()) {
            std::istringstream in(r.level + "|" + r.payload + "\n");
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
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

    // The text of every message, one per log call, in the order logged.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : sink->records()) {
            out.push_back(text_of(r.payload));
        }
        return out;
    }

    // The texts of the messages at a level ("info", "warning", ...), trailing line ends removed.
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& r : sink->records()) {
            if (r.level != level) {
                continue;
            }
            auto text = text_of(r.payload);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            out.push_back(std::move(text));
        }
        return out;
    }

    std::vector<std::string> warnings() const { return messages("warning"); }

    // Index of the first message containing text, or -1.
    long index_of(const std::string& text) const {
        const auto lines = messages();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    bool contains(const std::string& text) const { return index_of(text) >= 0; }

    // Polls (bounded) until a message contains text.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(text)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return contains(text);
    }

    void clear() { sink->clear(); }
    spdlog::logger& get() { return *logger; }

private:
    struct record {
        std::string level;
        std::string payload;
    };

    class record_sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<record> records() {
            std::lock_guard<std::mutex> lock(mutex_);
            return kept;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(mutex_);
            kept.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            kept.push_back(
                {std::string(level.data(), level.size()), std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<record> kept;
    };

    // The message text after the location prefix.
    static std::string text_of(const std::string& payload) {
        const auto marker = payload.find("[MSG] ");
        return marker == std::string::npos ? payload : payload.substr(marker + 6);
    }

    std::shared_ptr<record_sink> sink;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> previous;
};

} // namespace ostrel_test
