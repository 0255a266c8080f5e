/*
 * Carries calls from the page to the program and their answers back. install_bridge injects the
 * script and connects on_call, which wraps WebKit's reply object in a shared PendingReply and
 * passes the call text to the PageCall. The reply callback may run on another thread, so it only
 * builds the envelope there and posts the rest to the GTK thread, where answer hands it to the
 * page.
 */
#include "bridge.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gtk_ptr.hpp"
#include "main_thread.hpp"
#include "resources.hpp"
#include "varnholt_gui/log.hpp"

namespace varnholt::shell {

namespace {

// One page call waiting for its answer. The WebKit objects are released on
// the GTK thread even when the last holder is a runtime thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};

    // Both arguments are borrowed from the signal, so references of our own keep them valid after
    // on_call returns.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
    return {new PendingReply(reply, context), [](PendingReply* pending) {
                if (main_thread::is_current()) {
                    delete pending;
                } else {
                    // The share count has already reached zero here, so the raw pointer has no
                    // other user and the posted task becomes its owner.
                    main_thread::post([pending] { delete pending; });
                }
            }};
}

void answer(const std::shared_ptr<PendingReply>& pending, const std::string& envelope) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(pending->context, envelope.c_str()));
    webkit_script_message_reply_return_value(pending->reply, value.get());
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    const auto& invoke = *static_cast<const PageCall*>(data);
    auto pending = make_pending(reply, jsc_value_get_context(message));
    if (!jsc_value_is_string(message)) {
        answer(pending, reply_envelope(Error{"invalid call: expected the JSON text of [command, args]"}));
        return TRUE;
    }
    GCharPtr text(jsc_value_to_string(message));
    invoke(std::string(text.get()), [pending](Result<std::string> result) {
        // exchange lets exactly one caller through even if two threads reply at once; later
        // replies are dropped.
        if (pending->answered.exchange(true)) {
            return;
        }
        main_thread::post([pending, envelope = reply_envelope(result)] { answer(pending, envelope); });
    });
    return TRUE;
}

}  // namespace

std::string reply_envelope(const Result<std::string>& result) {
    if (result.ok()) {
        // The value is spliced in unquoted and so must already be JSON text: {"a":1} becomes
        // [true,{"a":1}].
        return "[true," + result.value() + "]";
    }
    nlohmann::json envelope = nlohmann::json::array({false, result.error()});
    // With `replace`, bytes in the error text that are not UTF-8 become U+FFFD; the default
    // handler would throw from dump.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void install_bridge(WebKitUserContentManager* manager, const PageCall* invoke) {
    GBytesPtr source(g_resources_lookup_data(resources::bridge_script, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!source) {
        log::gui().error("the bridge script is missing from the program's resources");
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(source.get(), &size));
    // GBytes promises a length, not the terminating NUL that webkit_user_script_new needs, hence
    // the copy.
    const std::string script(bytes, size);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);

    // Connected before the channel is registered, so no call can arrive without a handler. The
    // signal's detail must equal bridge_channel.
    g_signal_connect(manager, "script-message-with-reply-received::varnholt", G_CALLBACK(on_call),
                     const_cast<PageCall*>(invoke));
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_channel,
                                                                                nullptr)) {
        log::gui().error("could not register the page call channel");
    }
}

}  // namespace varnholt::shell
