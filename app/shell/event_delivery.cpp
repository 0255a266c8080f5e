#include "event_delivery.hpp"

#include <nlohmann/json.hpp>

#include "gtk_ptr.hpp"
#include "varnholt/log.hpp"

namespace varnholt::shell {

namespace {

// A batch is cut here so one script call stays short even after a long stall.
constexpr std::size_t max_batch_events = 2000;
constexpr std::size_t max_batch_bytes = 4u << 20;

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
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::string(event), std::move(json));
    }
    schedule();
}

void EventDelivery::set_page_ready(bool ready) {
    page_ready_ = ready;
    if (ready) {
        schedule();
    }
}

void EventDelivery::schedule() {
    {
        std::lock_guard lock(mutex_);
        if (idle_pending_ || queue_.empty()) {
            return;
        }
        idle_pending_ = true;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
            static_cast<EventDelivery*>(self)->flush();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void EventDelivery::flush() {
    nlohmann::json batch = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        idle_pending_ = false;
        if (!page_ready_ || in_flight_) {
            return;  // set_page_ready() or on_delivered() schedules again
        }
        std::size_t bytes = 0;
        while (!queue_.empty() && batch.size() < max_batch_events && bytes < max_batch_bytes) {
            auto& [name, json] = queue_.front();
            bytes += name.size() + json.size();
            batch.push_back(nlohmann::json::array({std::move(name), std::move(json)}));
            queue_.pop_front();
        }
    }
    if (batch.empty()) {
        return;
    }
    const std::string text = batch.dump();
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "events", g_variant_new_string(text.c_str()));
    in_flight_ = true;
    webkit_web_view_call_async_javascript_function(view_, deliver_body.data(),
                                                   static_cast<gssize>(deliver_body.size()),
                                                   g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                   &EventDelivery::on_delivered, this);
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
    self->in_flight_ = false;
    self->schedule();
}

}  // namespace varnholt::shell
