/*
 * Swaps the logger returned by ostrel::common::get_logger for one that writes into an in-memory
 * sink while a log_capture lives, then puts the previous logger back. capture_sink stores each
 * message stripped of its prefix. log_capture answers queries over a snapshot of those lines:
 * first index, presence and a polling wait. Captures nest like a stack, so a newer capture
 * receives every message until it is destroyed and the older one sees none of them.
 */
#pragma once

// Collects the messages of the process-wide logger (the text after the
// location prefix) while a test runs.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ostrel/common/log.hpp"

namespace test_support {

class capture_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Locks the same mutex base_sink holds while calling sink_it_, and returns a copy so callers
    // can scan it without blocking loggers on other threads.
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        // Keeps only the text after the first "[MSG] " marker, six characters long. "worker.cpp
        // [MSG] sleep manager started" is stored as "sleep manager started", and text without the
        // marker is stored whole.
        const auto marker = text.find("[MSG] ");
        lines.push_back(marker == std::string::npos ? text : text.substr(marker + 6));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines;
};

class log_capture {
public:
    log_capture() : sink(std::make_shared<capture_sink>()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        // Trace level lets every message through, whatever level the replaced logger had.
        logger->set_level(spdlog::level::trace);
        previous = ostrel::common::get_logger();
        // get_logger returns a reference, so assigning to it swaps the logger for every caller in
        // the process.
        ostrel::common::get_logger() = logger;
    }
    // Restoring the saved logger relies on captures being destroyed in reverse order of creation,
    // as automatic variables are.
    ~log_capture() { ostrel::common::get_logger() = previous; }

    std::vector<std::string> messages() { return sink->messages(); }

    // Index of the first message containing text, or -1.
    long index_of(const std::string& text) {
        const auto lines = messages();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    bool contains(const std::string& text) { return index_of(text) >= 0; }

    // Polls every 5ms until the text appears or the timeout passes, then checks once more so a
    // message logged right at the deadline still counts.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(text)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return contains(text);
    }

    bool any_contains(const std::string& text) {
        const auto lines = messages();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    std::shared_ptr<capture_sink> sink;
    std::shared_ptr<spdlog::logger> previous;
};

} // namespace test_support
