#pragma once
// The page's own origin: varnholt://app/<file>, served from the resources
// compiled into the program. GTK thread only.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace varnholt::shell {

inline constexpr const char* asset_scheme = "varnholt";
inline constexpr const char* asset_host = "app";

// The URI of an embedded page file, e.g. "varnholt://app/index.html".
std::string asset_uri(std::string_view file);

// True for URIs of our own origin (the only ones the web view may navigate to).
bool is_own_origin(const char* uri);

// Registers the scheme on `context` as a secure origin; every response carries
// `content_security_policy`; unknown paths get 404.
void register_asset_scheme(WebKitWebContext* context, std::string content_security_policy);

}  // namespace varnholt::shell
