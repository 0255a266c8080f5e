#pragma once
// Events to the page. emit() may be called from any thread and never waits:
// events are queued and the GTK main loop sends everything queued so far in
// one script call, with the events as its argument, so the function text never
// changes and is compiled once. One call is in flight at a time; whatever
// arrives meanwhile goes in the next batch, in order.
//
// Each call makes the page lay out and repaint, so the number of calls, not of
// events, sets most of the cost of a busy stream. Held events (trades) wait up
// to the hold for another event to ride along with; any other event starts a
// call at once (calls at least a frame apart), taking the held ones with it.
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "gtk_ptr.hpp"
#include "varnholt_shell/pending_events.hpp"

namespace varnholt::shell {

class EventDelivery {
public:
    EventDelivery(WebKitWebView* view, std::vector<std::string> held_events, std::chrono::milliseconds hold,
                  PendingEventsPolicy page_down_events);
    ~EventDelivery();  // GTK thread
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // Any thread.
    void emit(std::string_view event, std::string json);
    // Any thread: the events go to the page in one call, in this order.
    void emit_together(std::vector<std::pair<std::string_view, std::string>> events);

    // GTK thread: the page (with its listeners) has loaded, or is being replaced.
    void set_page_ready(bool ready);
    // GTK thread: no page will come again; nothing is queued from now on.
    void abandon_page();

private:
    // GTK thread: start a call if one is due, else make sure a timer is set for when it will be.
    void schedule();
    void start_call(const std::string& events_json);
    void queue_locked(std::string_view event, std::string json);  // holds mutex_
    static gboolean on_wake(gpointer self);
    static gboolean on_timer(gpointer self);
    static void on_delivered(GObject* source, GAsyncResult* result, gpointer self);

    WebKitWebView* view_;
    GObjectPtr<GCancellable> cancellable_;  // ends a call still in flight when we go
    const std::vector<std::string> held_events_;
    const gint64 hold_us_;

    std::mutex mutex_;
    // Guarded by mutex_.
    PendingEvents queue_;
    bool urgent_queued_ = false;  // an event that is not held is queued
    gint64 held_since_ = 0;       // monotonic µs the oldest queued held event came; 0: none
    // Someone looks at the queue again soon enough, so emit() wakes nobody:
    guint wake_id_ = 0;         // an idle callback is queued
    guint timer_id_ = 0;        // a timer is set for the next call's due time
    gint64 timer_due_ = 0;
    bool in_flight_ = false;    // a call is running; its completion looks again

    // GTK thread.
    bool page_ready_ = false;
    gint64 next_call_at_ = 0;  // monotonic µs
};

}  // namespace varnholt::shell
