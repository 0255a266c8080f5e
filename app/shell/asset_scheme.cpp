/*
 * Answers page requests for the varnholt scheme out of the GResource bundle. register_asset_scheme
 * hands WebKit the request handler together with a heap copy of the policy; each request is then
 * reduced to a bare file name, looked up, and sent by finish, which puts the same set of headers
 * on a hit and on a 404. asset_uri and is_own_origin build and recognise addresses of this origin.
 */
#include "asset_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>

#include "gtk_ptr.hpp"
#include "resources.hpp"
#include "varnholt_gui/log.hpp"

namespace varnholt::shell {

namespace {

// Created in register_asset_scheme and owned by the WebKit registration, whose destroy callback
// deletes it; requests only read it.
struct SchemeData {
    std::string content_security_policy;
};

const char* content_type_of(std::string_view file) {
    const auto ends_with = [&](std::string_view suffix) {
        // The size test comes first because the subtraction is unsigned: for "a" and ".html", 1 -
        // 5 would wrap and substr would throw.
        return file.size() >= suffix.size() && file.substr(file.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html")) return "text/html; charset=utf-8";
    if (ends_with(".css")) return "text/css; charset=utf-8";
    if (ends_with(".js")) return "text/javascript; charset=utf-8";
    if (ends_with(".json")) return "application/json";
    if (ends_with(".svg")) return "image/svg+xml";
    if (ends_with(".png")) return "image/png";
    if (ends_with(".ico")) return "image/x-icon";
    // The match is case-sensitive, so "LOGO.PNG" also ends here. Since finish sends nosniff, a new
    // kind of script or style file needs its own line above.
    return "application/octet-stream";
}

// A plain file name only: no sub-folders, no dot files, so nothing outside the
// page folder of the resource bundle can be named.
bool is_plain_file_name(std::string_view name) {
    // The leading-dot test is what stops "..", whose characters would all pass the check below.
    if (name.empty() || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

void finish(WebKitURISchemeRequest* request, const SchemeData& data, guint status, const char* reason,
            GBytes* body, const char* content_type) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    // The response takes ownership of the headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", data.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void handle_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto& data = *static_cast<const SchemeData*>(user_data);
    const char* uri_text = webkit_uri_scheme_request_get_uri(request);
    // A URI that does not parse leaves `file` empty, as does a foreign host; the name check then
    // fails and the request ends in the 404 branch.
    GUriPtr uri(g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr));
    std::string file;
    if (uri && g_strcmp0(g_uri_get_host(uri.get()), asset_host) == 0) {
        std::string_view path = g_uri_get_path(uri.get());
        if (!path.empty() && path.front() == '/') {
            path.remove_prefix(1);
        }
        file = path.empty() ? "index.html" : std::string(path);
    }
    GBytesPtr body;
    if (is_plain_file_name(file)) {
        const std::string resource = std::string(resources::page_prefix) + file;
        body.reset(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    }
    if (!body) {
        log::gui().warn("page asset not found: {}", uri_text != nullptr ? uri_text : "");
        static constexpr char not_found[] = "Not Found";
        // strlen leaves the terminating NUL out of the body; the bytes are not copied, which the
        // static array allows.
        GBytesPtr text(g_bytes_new_static(not_found, std::strlen(not_found)));
        finish(request, data, SOUP_STATUS_NOT_FOUND, "Not Found", text.get(), "text/plain; charset=utf-8");
        return;
    }
    finish(request, data, SOUP_STATUS_OK, "OK", body.get(), content_type_of(file));
}

}  // namespace

std::string asset_uri(std::string_view file) {
    return std::string(asset_scheme) + "://" + asset_host + "/" + std::string(file);
}

bool is_own_origin(const char* uri_text) {
    if (uri_text == nullptr) {
        return false;
    }
    GUriPtr uri(g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr));
    return uri && g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), asset_scheme) == 0 &&
           g_strcmp0(g_uri_get_host(uri.get()), asset_host) == 0 && g_uri_get_port(uri.get()) == -1 &&
           g_uri_get_userinfo(uri.get()) == nullptr;
}

void register_asset_scheme(WebKitWebContext* context, std::string content_security_policy) {
    webkit_web_context_register_uri_scheme(
        context, asset_scheme, handle_request, new SchemeData{std::move(content_security_policy)},
        [](gpointer data) { delete static_cast<SchemeData*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
}

}  // namespace varnholt::shell
