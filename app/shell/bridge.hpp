#pragma once
// The page's script interface: the bridge script injected at document start,
// the message handler that takes page calls, and their replies. GTK thread
// only, except where a function says otherwise.
#include <webkit2/webkit2.h>

#include "varnholt_shell/shell.hpp"

namespace varnholt::shell {

inline constexpr const char* bridge_channel = "varnholt";

// One page call: the JSON text of [command, args] and its reply. GTK thread.
using PageCall = std::function<void(std::string call_json, Reply reply)>;

// Adds the bridge script and the call channel to `manager`; every page call
// goes to `invoke`. The handler object must outlive the manager.
void install_bridge(WebKitUserContentManager* manager, const PageCall* invoke);

// The envelope the bridge script unpacks: [true, result] or [false, "error"].
std::string reply_envelope(const Result<std::string>& result);

}  // namespace varnholt::shell
