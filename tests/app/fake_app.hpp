#pragma once
// A recording stand-in for the window shell: every emitted event and window
// call is kept, in order, for the test to look at.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "varnholt_gui/app_handle.hpp"

namespace varnholt::gui::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
    std::string text;
};

// Records what the back end asks of the shell. Window calls complete on the
// caller's executor as the real shell's do (the caller's coroutine goes on
// after its co_await); they fail with the set error text while one is set.
class FakeShell final : public AppShell {
public:
    void emit(std::string_view event, std::string json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), nlohmann::ordered_json::parse(json), json});
        changed_.notify_all();
    }

    // As the real shell: recorded under one lock, so a waiter sees all or none.
    void emit_together(std::vector<std::pair<std::string_view, std::string>> together) override {
        std::lock_guard lock(mutex_);
        for (auto& [event, json] : together) {
            events_.push_back({std::string(event), nlohmann::ordered_json::parse(json), json});
        }
        changed_.notify_all();
    }

    boost::asio::awaitable<Result<void>> set_title(std::string label, std::string title) override {
        std::lock_guard lock(mutex_);
        if (auto failed = window_error(label)) {
            co_return *failed;
        }
        titles_.push_back(std::move(title));
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> set_always_on_top(std::string label, bool enabled) override {
        std::lock_guard lock(mutex_);
        if (auto failed = window_error(label)) {
            co_return *failed;
        }
        always_on_top_calls_.push_back(enabled);
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> set_extra_width(std::string label, int extra_width) override {
        std::lock_guard lock(mutex_);
        if (auto failed = window_error(label)) {
            co_return *failed;
        }
        extra_widths_.push_back(extra_width);
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> close_window(std::string label) override {
        std::lock_guard lock(mutex_);
        if (auto failed = window_error(label)) {
            co_return *failed;
        }
        ++close_calls_;
        co_return Result<void>{};
    }

private:
    friend class FakeApp;

    // mutex_ held.
    std::optional<Result<void>> window_error(const std::string& label) const {
        if (window_error_) {
            return Result<void>{Error{*window_error_}};
        }
        if (label != main_window) {
            return Result<void>{Error{"window `" + label + "` not found"}};
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> titles_;
    std::vector<bool> always_on_top_calls_;
    std::vector<int> extra_widths_;
    int close_calls_ = 0;
    std::optional<std::string> window_error_;
};

class FakeApp {
public:
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(shell_->mutex_);
        return shell_->events_;
    }

    std::vector<RecordedEvent> events(const std::string& name) const {
        std::lock_guard lock(shell_->mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : shell_->events_) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Waits (bounded) until `pred` holds over the events recorded so far.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(shell_->mutex_);
        return shell_->changed_.wait_for(lock, limit, [&] { return pred(shell_->events_); });
    }

    // Waits until at least `count` events of `name` were recorded; returns them.
    std::vector<RecordedEvent> wait_events(const std::string& name, std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        wait_for(
            [&](const std::vector<RecordedEvent>& all) {
                std::size_t n = 0;
                for (const auto& e : all) {
                    n += e.name == name ? 1 : 0;
                }
                return n >= count;
            },
            limit);
        return events(name);
    }

    void clear() {
        std::lock_guard lock(shell_->mutex_);
        shell_->events_.clear();
        shell_->titles_.clear();
    }

    std::vector<std::string> titles() const {
        std::lock_guard lock(shell_->mutex_);
        return shell_->titles_;
    }
    std::vector<bool> always_on_top_calls() const {
        std::lock_guard lock(shell_->mutex_);
        return shell_->always_on_top_calls_;
    }
    std::vector<int> extra_widths() const {
        std::lock_guard lock(shell_->mutex_);
        return shell_->extra_widths_;
    }
    int close_calls() const {
        std::lock_guard lock(shell_->mutex_);
        return shell_->close_calls_;
    }

    // Every window call fails with `error` from now on (nullopt: they succeed again).
    void fail_window_calls(std::optional<std::string> error) {
        std::lock_guard lock(shell_->mutex_);
        shell_->window_error_ = std::move(error);
    }

private:
    std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();

public:
    AppHandle handle{shell_};
};

}  // namespace varnholt::gui::testing
