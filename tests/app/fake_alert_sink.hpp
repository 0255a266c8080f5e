#pragma once
// A recording stand-in for the desktop's alerts: every alert handed over, with
// the sound it was to play (none while the Sound box is off).
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "varnholt_gui/alert_sink.hpp"

namespace varnholt::gui::testing {

class FakeAlertSink final : public AlertSink {
public:
    struct Shown {
        AlertPayload alert;
        std::optional<alerts::Sound> sound;
    };

    void show(const AlertPayload& alert, std::optional<alerts::Sound> sound) override {
        std::lock_guard lock(mutex_);
        shown_.push_back({alert, sound});
    }

    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
};

}  // namespace varnholt::gui::testing
