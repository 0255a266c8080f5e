#pragma once
// A recording stand-in for the window shell: every emitted event and window
// call is kept, in order, for the test to look at.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt_gui/app_handle.hpp"

namespace varnholt::gui::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
    std::string text;
};

class FakeApp {
public:
    FakeApp() {
        handle.emit = [this](std::string_view event, std::string json) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), nlohmann::ordered_json::parse(json), json});
            changed_.notify_all();
        };
        handle.has_window = [this](std::string_view label) { return window_open_ && label == main_window; };
        handle.set_title = [this](std::string_view, std::string title) -> Result<void> {
            std::lock_guard lock(mutex_);
            titles_.push_back(std::move(title));
            return {};
        };
        handle.set_always_on_top = [this](std::string_view, bool enabled) -> Result<void> {
            std::lock_guard lock(mutex_);
            always_on_top_calls_.push_back(enabled);
            return {};
        };
        handle.close_window = [this](std::string_view) -> Result<void> {
            std::lock_guard lock(mutex_);
            ++close_calls_;
            return {};
        };
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<RecordedEvent> events(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Waits (bounded) until `pred` holds over the events recorded so far.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(events_); });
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
        std::lock_guard lock(mutex_);
        events_.clear();
        titles_.clear();
    }

    std::vector<std::string> titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    std::vector<bool> always_on_top_calls() const {
        std::lock_guard lock(mutex_);
        return always_on_top_calls_;
    }
    int close_calls() const {
        std::lock_guard lock(mutex_);
        return close_calls_;
    }

    AppHandle handle;
    bool window_open_ = true;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> titles_;
    std::vector<bool> always_on_top_calls_;
    int close_calls_ = 0;
};

}  // namespace varnholt::gui::testing
