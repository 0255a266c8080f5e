#pragma once
// Events to the page. emit() may be called from any thread and never waits:
// events are queued and the GTK main loop sends everything queued so far in
// one script call, with the events as its argument, so the function text never
// changes and is compiled once. One call is in flight at a time, and calls
// start at most once per frame interval: whatever arrives meanwhile goes in the
// next batch, in order. Each call makes the page lay out and draw, so the
// number of calls, not of events, sets most of the cost of a busy stream.
#include <glib.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

namespace varnholt::shell {

class EventDelivery {
public:
    explicit EventDelivery(WebKitWebView* view) : view_(view) {}
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // Any thread.
    void emit(std::string_view event, std::string json);

    // GTK thread: the page (with its listeners) has loaded, or is being replaced.
    void set_page_ready(bool ready);

private:
    void flush();                   // GTK thread
    void flush_when_idle();         // any thread; armed_ already set
    void arm_after(gint64 due_us);  // GTK thread; armed_ already set
    static gboolean on_flush_due(gpointer self);
    static void on_delivered(GObject* source, GAsyncResult* result, gpointer self);

    WebKitWebView* view_;

    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> queue_;  // guarded by mutex_
    // A flush is scheduled or a call is in flight: whoever set it looks at the
    // queue again, so emit() only queues and wakes nobody.
    bool armed_ = false;  // guarded by mutex_

    bool page_ready_ = false;       // GTK thread
    gint64 next_call_at_ = 0;       // GTK thread; monotonic µs
};

}  // namespace varnholt::shell
