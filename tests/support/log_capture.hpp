#pragma once
// Captures every log line of the process for a test: plain format, no colours.
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait.hpp"
#include "varnholt/log.hpp"

namespace varnholt::testing {

// Keeps formatted lines; read while other threads log.
class MemorySink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        std::lock_guard lock(mutex_);
        formatter_->format(msg, buf);
        text_.append(buf.data(), buf.size());
    }
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        formatter_ = std::move(formatter);
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
    std::string text_;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<MemorySink>()) { log::reset_for_tests(sink_, log::Options{false}); }

    // Forgets what was captured. Unlike a new capture this never swaps the
    // loggers' sinks, which is unsafe while runtime threads still log.
    void clear() { sink_->clear(); }

    // Lines without their time stamp: " INFO varnholt::ibkr: message".
    std::vector<std::string> lines() const {
        const std::string all = sink_->text();
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return out;
    }

    // Only the messages of lines at the given level text ("INFO", "WARN", ...),
    // optionally of one target.
    std::vector<std::string> messages(const std::string& level, const std::string& target = {}) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            const auto colon = line.find(": ");
            const std::string head = line.substr(0, colon);
            if (colon != std::string::npos && head.find(level) != std::string::npos &&
                (target.empty() || head.ends_with(" " + target))) {
                out.push_back(line.substr(colon + 2));
            }
        }
        return out;
    }

    bool contains(const std::string& text) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Polls (bounded) until a line containing `text` shows up.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = wait_limit) const {
        return eventually([&] { return contains(text); }, limit);
    }

private:
    std::shared_ptr<MemorySink> sink_;
};

}  // namespace varnholt::testing
