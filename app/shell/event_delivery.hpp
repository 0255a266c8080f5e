#pragma once
// Events to the page. emit() may be called from any thread and never waits:
// events are queued and an idle source on the GTK main loop sends everything
// queued so far in one script call, with the events as its argument, so the
// function text never changes and is compiled once. One call is in flight at
// a time; whatever arrives meanwhile goes in the next batch, in order.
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
    void schedule();  // any thread
    void flush();     // GTK thread
    static void on_delivered(GObject* source, GAsyncResult* result, gpointer self);

    WebKitWebView* view_;

    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> queue_;  // guarded by mutex_
    bool idle_pending_ = false;                               // guarded by mutex_

    bool page_ready_ = false;  // GTK thread
    bool in_flight_ = false;   // GTK thread
};

}  // namespace varnholt::shell
