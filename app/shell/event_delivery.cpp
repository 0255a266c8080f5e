#include "event_delivery.hpp"

#include <algorithm>

#include "varnholt_gui/json_text.hpp"
#include "varnholt_gui/log.hpp"

namespace varnholt::shell {

namespace {

// A batch is cut here so one script call stays short even after a long stall.
constexpr std::size_t max_batch_events = 2000;
constexpr std::size_t max_batch_bytes = 4u << 20;

// Calls start at least a frame apart, so even a stream of events that are not
// held (a chatty band feed) costs at most 60 repaints a second.
constexpr gint64 min_call_interval_us = 16'000;

constexpr std::string_view deliver_body =
    "const deliver = window.__varnholtDeliver; return deliver ? deliver(events) : 0;";

}  // namespace

EventDelivery::EventDelivery(WebKitWebView* view, std::vector<std::string> held_events,
                             std::chrono::milliseconds hold, PendingEventsPolicy page_down_events)
    : view_(view),
      cancellable_(g_cancellable_new()),
      held_events_(std::move(held_events)),
      hold_us_(std::chrono::duration_cast<std::chrono::microseconds>(hold).count()),
      queue_(std::move(page_down_events)) {}

EventDelivery::~EventDelivery() {
    g_cancellable_cancel(cancellable_.get());
    std::lock_guard lock(mutex_);
    if (timer_id_ != 0) {
        g_source_remove(timer_id_);
    }
    if (wake_id_ != 0) {
        g_source_remove(wake_id_);
    }
}

namespace {

// The argument crosses into the page as a GVariant string, which must be UTF-8.
bool is_utf8(std::string_view event, const std::string& json) {
    if (g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) &&
        g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
        return true;
    }
    log::gui().warn("event {} dropped: its text is not UTF-8", std::string(event).substr(0, 64));
    return false;
}

}  // namespace

void EventDelivery::emit(std::string_view event, std::string json) {
    if (!is_utf8(event, json)) {
        return;
    }
    std::lock_guard lock(mutex_);
    queue_locked(event, std::move(json));
}

void EventDelivery::emit_together(std::vector<std::pair<std::string_view, std::string>> events) {
    std::erase_if(events, [](const auto& e) { return !is_utf8(e.first, e.second); });
    // One lock for all: a call never starts between them.
    std::lock_guard lock(mutex_);
    for (auto& [event, json] : events) {
        queue_locked(event, std::move(json));
    }
}

void EventDelivery::queue_locked(std::string_view event, std::string json) {
    const bool held = std::find(held_events_.begin(), held_events_.end(), event) != held_events_.end();
    if (!queue_.push(event, std::move(json))) {
        return;
    }
    if (!held) {
        urgent_queued_ = true;
    } else if (held_since_ == 0) {
        held_since_ = g_get_monotonic_time();
    }
    // Wake the GTK thread only when nobody is due to look at the queue in time
    // for this event: under a busy stream almost every emit only queues.
    const bool seen_in_time = in_flight_ || wake_id_ != 0 || (held && timer_id_ != 0);
    if (!seen_in_time) {
        wake_id_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &EventDelivery::on_wake, this, nullptr);
    }
}

void EventDelivery::set_page_ready(bool ready) {
    page_ready_ = ready;
    {
        std::lock_guard lock(mutex_);
        queue_.set_page_down(!ready);
    }
    if (ready) {
        schedule();
    }
    // Not ready: a call in flight may still complete; nothing new starts.
}

void EventDelivery::abandon_page() {
    page_ready_ = false;
    std::lock_guard lock(mutex_);
    queue_.abandon();
}

void EventDelivery::schedule() {
    const gint64 now = g_get_monotonic_time();
    std::unique_lock lock(mutex_);
    if (in_flight_ || !page_ready_ || queue_.empty()) {
        return;  // the call's completion, set_page_ready() or the next emit() looks again
    }
    const gint64 wanted = urgent_queued_ ? 0 : held_since_ + hold_us_;
    const gint64 due = std::max(wanted, next_call_at_);
    if (due > now) {
        if (timer_id_ != 0 && timer_due_ == due) {
            return;
        }
        if (timer_id_ != 0) {
            g_source_remove(timer_id_);
        }
        timer_due_ = due;
        timer_id_ = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, static_cast<guint>((due - now + 999) / 1000),
                                       &EventDelivery::on_timer, this, nullptr);
        return;
    }
    if (timer_id_ != 0) {
        g_source_remove(timer_id_);
        timer_id_ = 0;
    }

    std::vector<std::pair<std::string, std::string>> taken;
    std::size_t bytes = 0;
    while (!queue_.empty() && taken.size() < max_batch_events && bytes < max_batch_bytes) {
        bytes += queue_.front().first.size() + queue_.front().second.size();
        taken.push_back(queue_.take_front());
    }
    // What a cut batch left behind is a backlog: it goes right after this call.
    urgent_queued_ = !queue_.empty();
    held_since_ = 0;
    in_flight_ = true;
    next_call_at_ = now + min_call_interval_us;
    lock.unlock();

    // [["name","payload text"],...]: each payload is a string the page parses
    // on its own, so one bad payload cannot spoil the batch.
    std::string batch;
    batch.reserve(bytes + bytes / 4 + 16 * taken.size() + 2);
    gui::json_text::append_array(batch, taken, [&batch](const auto& event) {
        batch += '[';
        gui::json_text::append(batch, event.first);
        batch += ',';
        gui::json_text::append(batch, event.second);
        batch += ']';
    });
    start_call(batch);
}

void EventDelivery::start_call(const std::string& events_json) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "events", g_variant_new_string(events_json.c_str()));
    // The web view only reads the arguments and never sinks the floating
    // reference, so a floating variant passed straight in leaked every batch.
    const GVariantPtr argument_map(g_variant_ref_sink(g_variant_builder_end(&arguments)));
    webkit_web_view_call_async_javascript_function(view_, deliver_body.data(),
                                                   static_cast<gssize>(deliver_body.size()), argument_map.get(),
                                                   nullptr, nullptr, cancellable_.get(),
                                                   &EventDelivery::on_delivered, this);
}

gboolean EventDelivery::on_wake(gpointer self_data) {
    auto* self = static_cast<EventDelivery*>(self_data);
    {
        std::lock_guard lock(self->mutex_);
        self->wake_id_ = 0;
    }
    self->schedule();
    return G_SOURCE_REMOVE;
}

gboolean EventDelivery::on_timer(gpointer self_data) {
    auto* self = static_cast<EventDelivery*>(self_data);
    {
        std::lock_guard lock(self->mutex_);
        self->timer_id_ = 0;
    }
    self->schedule();
    return G_SOURCE_REMOVE;
}

void EventDelivery::on_delivered(GObject* source, GAsyncResult* result, gpointer self_data) {
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
    GErrorPtr error(raw_error);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return;  // we are gone
    }
    auto* self = static_cast<EventDelivery*>(self_data);
    if (error) {
        // Not the sender's concern, but the page missed these events and may show less than it should.
        log::gui().warn("Event delivery to the page failed: {}", error->message);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->in_flight_ = false;
    }
    self->schedule();
}

}  // namespace varnholt::shell
