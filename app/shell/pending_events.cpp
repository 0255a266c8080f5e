#include "varnholt_shell/pending_events.hpp"

#include <algorithm>

namespace varnholt::shell {

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

PendingEvents::PendingEvents(PendingEventsPolicy policy) : policy_(std::move(policy)) {}

PendingEvents::Kind PendingEvents::kind_of(std::string_view name) const {
    if (listed(policy_.latest_only, name)) {
        return Kind::latest;
    }
    if (listed(policy_.newest_only, name)) {
        return Kind::newest;
    }
    if (listed(policy_.dropped_while_down, name)) {
        return Kind::dropped;
    }
    return Kind::other;
}

bool PendingEvents::push(std::string_view name, std::string json) {
    if (abandoned_ || (page_down_ && kind_of(name) == Kind::dropped)) {
        return false;
    }
    queue_.emplace_back(std::string(name), std::move(json));
    if (page_down_) {
        bound_after_push();
    }
    return true;
}

void PendingEvents::bound_after_push() {
    // A copy: erasing from the deque moves its elements.
    const std::string name = queue_.back().first;
    switch (kind_of(name)) {
        case Kind::latest:
            // The one queued before, if any, is stale: the new one goes last, so
            // it still follows whatever came between (a session start clears the page).
            erase_oldest(Kind::latest, name);
            break;
        case Kind::newest:
            if (++newest_count_ > policy_.newest_kept) {
                erase_oldest(Kind::newest, name);
            }
            break;
        case Kind::other:
            if (++others_count_ > policy_.others_kept) {
                erase_oldest(Kind::other, name);
            }
            break;
        case Kind::dropped:
            break;  // not pushed while down
    }
}

// Erases the oldest queued event of `kind` (for `latest`: of that name, other
// than the one just pushed at the back).
void PendingEvents::erase_oldest(Kind kind, std::string_view name) {
    const auto last = std::prev(queue_.end());
    for (auto it = queue_.begin(); it != last; ++it) {
        const Kind k = kind_of(it->first);
        if (k != kind || (kind == Kind::latest && it->first != name)) {
            continue;
        }
        queue_.erase(it);
        if (kind == Kind::newest) {
            --newest_count_;
        } else if (kind == Kind::other) {
            --others_count_;
        }
        return;
    }
}

void PendingEvents::set_page_down(bool down) {
    if (down == page_down_) {
        return;
    }
    page_down_ = down;
    newest_count_ = 0;
    others_count_ = 0;
    if (!down) {
        return;
    }
    // Re-queue what waits, under the bounds.
    std::deque<Event> waiting;
    waiting.swap(queue_);
    for (auto& [name, json] : waiting) {
        (void)push(name, std::move(json));
    }
}

void PendingEvents::abandon() {
    abandoned_ = true;
    queue_.clear();
    newest_count_ = 0;
    others_count_ = 0;
}

PendingEvents::Event PendingEvents::take_front() {
    Event event = std::move(queue_.front());
    queue_.pop_front();
    if (page_down_) {
        const Kind kind = kind_of(event.first);
        if (kind == Kind::newest && newest_count_ > 0) {
            --newest_count_;
        } else if (kind == Kind::other && others_count_ > 0) {
            --others_count_;
        }
    }
    return event;
}

}  // namespace varnholt::shell
