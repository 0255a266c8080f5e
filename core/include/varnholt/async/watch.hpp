#pragma once
// A watched value: one sender, any number of receivers, each of which can
// await the next change. Dropping the sender closes the watch; a receiver's
// wait for a change then ends at once (changed() yields false).
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "varnholt/async/bell.hpp"

namespace varnholt::async {

template <class T>
class WatchState {
public:
    WatchState(boost::asio::any_io_executor ex, T initial) : executor(std::move(ex)), value(std::move(initial)) {}

    boost::asio::any_io_executor executor;
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Bell>> bells;

    void ring_all() {
        std::vector<std::shared_ptr<Bell>> live;
        {
            std::lock_guard lock(mutex);
            std::erase_if(bells, [&](const std::weak_ptr<Bell>& weak) {
                auto bell = weak.lock();
                if (!bell) {
                    return true;
                }
                live.push_back(std::move(bell));
                return false;
            });
        }
        for (auto& bell : live) {
            bell->ring();
        }
    }
};

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<WatchState<T>> state)
        : state_(std::move(state)), bell_(std::make_shared<Bell>(state_->executor)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        state_->bells.push_back(bell_);
    }
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}
    WatchReceiver(WatchReceiver&&) noexcept = default;

    [[nodiscard]] T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // True when the value changed since this receiver last looked (without
    // waiting); marks it seen.
    bool poll_changed() {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            return true;
        }
        return false;
    }

    // True when there is something to look at (a change or the close), consuming nothing.
    [[nodiscard]] bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_ || state_->closed;
    }

    // Changes ring `bell` instead of this receiver's own: a task that waits on
    // several sources gives each the same bell.
    void wake_with(std::shared_ptr<Bell> bell) {
        std::lock_guard lock(state_->mutex);
        std::erase_if(state_->bells, [&](const std::weak_ptr<Bell>& weak) { return weak.lock() == bell_; });
        bell_ = std::move(bell);
        state_->bells.push_back(bell_);
    }

    // Waits for a change: true on a new value, false when the sender is gone.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->closed) {
                    co_return false;
                }
            }
            co_await bell_->wait();
        }
    }

    // Waits until there is something to look at (a change or the close), or
    // until the wait is cancelled, consuming nothing; pair with
    // poll_changed()/is_closed().
    boost::asio::awaitable<void> wait_ready() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_ || state_->closed) {
                    co_return;
                }
            }
            if (!co_await bell_->wait_or_cancelled()) {
                co_return;
            }
        }
    }

private:
    std::shared_ptr<WatchState<T>> state_;
    std::shared_ptr<Bell> bell_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->ring_all();
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    void close() noexcept {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->ring_all();
        state_.reset();
    }

private:
    std::shared_ptr<WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(const boost::asio::any_io_executor& ex, T initial) {
    auto state = std::make_shared<WatchState<T>>(ex, std::move(initial));
    WatchReceiver<T> receiver(state);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace varnholt::async
