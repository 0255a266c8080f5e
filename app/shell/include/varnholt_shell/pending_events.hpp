#pragma once
// The events that wait for the page. While the page is up they pass through in
// order. While it is down (loading, or its web process gone) nothing drains the
// queue, so it keeps only what a new page needs: the latest event of each kind
// that states something (ladder, flow, status, band), the newest trades, and a
// bounded tail of the rest. Once the page is gone for good nothing is kept.
//
// No GTK here; the owner holds its own lock around every call.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::shell {

struct PendingEventsPolicy {
    // A newer event of one of these names replaces the queued one.
    std::vector<std::string> latest_only;
    // Of these (trades) only the newest `newest_kept` are kept.
    std::vector<std::string> newest_only;
    std::size_t newest_kept = 200;
    // These are not kept at all while the page is down (the page asks again when it is back).
    std::vector<std::string> dropped_while_down;
    // Any other event (session starts, errors, notices): the newest `others_kept`.
    std::size_t others_kept = 256;
};

class PendingEvents {
public:
    using Event = std::pair<std::string, std::string>;  // name, JSON text

    explicit PendingEvents(PendingEventsPolicy policy = {});

    // False when the event is not kept (the page is down and will ask again, or is gone).
    bool push(std::string_view name, std::string json);
    // The page went down (true) or came up (false). Going down applies the policy
    // to what is already queued.
    void set_page_down(bool down);
    // The page will not come back: drop what is queued and everything that follows.
    void abandon();

    [[nodiscard]] bool abandoned() const noexcept { return abandoned_; }
    [[nodiscard]] bool empty() const noexcept { return queue_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return queue_.size(); }
    [[nodiscard]] const Event& front() const { return queue_.front(); }
    Event take_front();

private:
    enum class Kind : unsigned char { latest, newest, dropped, other };
    [[nodiscard]] Kind kind_of(std::string_view name) const;
    // Applies the policy to the event just appended at the back.
    void bound_after_push();
    void erase_oldest(Kind kind, std::string_view name);

    PendingEventsPolicy policy_;
    std::deque<Event> queue_;
    bool page_down_ = true;  // until the first page is ready
    bool abandoned_ = false;
    // Counted only while the page is down (the bounds apply only then).
    std::size_t newest_count_ = 0;
    std::size_t others_count_ = 0;
};

}  // namespace varnholt::shell
