#include "event_delivery.hpp"

#include <nlohmann/json.hpp>

#include "gtk_ptr.hpp"
#include "varnholt/log.hpp"

namespace varnholt::shell {

namespace {

// A batch is cut here so one script call stays short even after a long stall.
constexpr std::size_t max_batch_events = 2000;
constexpr std::size_t max_batch_bytes = 4u << 20;

// Calls start at most this often (30 a second). Each call makes the page lay
// out and repaint, and every repaint is copied into the window: under a busy
// open, pacing from one call per event batch (60-100 a second) to 30 cut the
// application's CPU by a third and the web process's by two fifths, for
// 10-20 ms more latency (bench/README.md).
constexpr gint64 min_call_interval_us = 33'000;

constexpr std::string_view deliver_body =
    "const deliver = window.__varnholtDeliver; return deliver ? deliver(events) : 0;";

}  // namespace

void EventDelivery::emit(std::string_view event, std::string json) {
    // The argument crosses into the page as a GVariant string, which must be UTF-8.
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
        !g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
        log::gui().warn("event {} dropped: its text is not UTF-8", std::string(event).substr(0, 64));
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::string(event), std::move(json));
        wake = !std::exchange(armed_, true);
    }
    if (wake) {
        flush_when_idle();
    }
}

void EventDelivery::set_page_ready(bool ready) {
    page_ready_ = ready;
    if (!ready) {
        return;  // a pending flush or the call in flight disarms
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = !queue_.empty() && !std::exchange(armed_, true);
    }
    if (wake) {
        flush_when_idle();
    }
}

void EventDelivery::flush_when_idle() { g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &on_flush_due, this, nullptr); }

gboolean EventDelivery::on_flush_due(gpointer self) {
    static_cast<EventDelivery*>(self)->flush();
    return G_SOURCE_REMOVE;
}

void EventDelivery::arm_after(gint64 due_us) {
    const gint64 wait_us = due_us - g_get_monotonic_time();
    if (wait_us <= 0) {
        flush_when_idle();
    } else {
        g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, static_cast<guint>((wait_us + 999) / 1000), &on_flush_due, this,
                           nullptr);
    }
}

void EventDelivery::flush() {
    const gint64 now = g_get_monotonic_time();
    if (page_ready_ && now < next_call_at_) {
        arm_after(next_call_at_);  // still armed: emit() keeps only queueing
        return;
    }
    nlohmann::json batch = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        if (!page_ready_ || queue_.empty()) {
            armed_ = false;  // set_page_ready() or the next emit() arms again
            return;
        }
        std::size_t bytes = 0;
        while (!queue_.empty() && batch.size() < max_batch_events && bytes < max_batch_bytes) {
            auto& [name, json] = queue_.front();
            bytes += name.size() + json.size();
            batch.push_back(nlohmann::json::array({std::move(name), std::move(json)}));
            queue_.pop_front();
        }
    }
    const std::string text = batch.dump();
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "events", g_variant_new_string(text.c_str()));
    // The web view only reads the arguments and never sinks the floating
    // reference, so a floating variant passed straight in leaked every batch.
    const GVariantPtr argument_map(g_variant_ref_sink(g_variant_builder_end(&arguments)));
    next_call_at_ = now + min_call_interval_us;
    webkit_web_view_call_async_javascript_function(view_, deliver_body.data(),
                                                   static_cast<gssize>(deliver_body.size()), argument_map.get(),
                                                   nullptr, nullptr, nullptr, &EventDelivery::on_delivered, this);
}

void EventDelivery::on_delivered(GObject* source, GAsyncResult* result, gpointer self_data) {
    auto* self = static_cast<EventDelivery*>(self_data);
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
    GErrorPtr error(raw_error);
    if (error) {
        // Delivery failures are not the sender's concern; note them for debugging only.
        log::gui().debug("event delivery failed: {}", error->message);
    }
    {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty() || !self->page_ready_) {
            self->armed_ = false;
            return;
        }
    }
    self->arm_after(self->next_call_at_);
}

}  // namespace varnholt::shell
