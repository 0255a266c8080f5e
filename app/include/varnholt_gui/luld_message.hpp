#pragma once
// The LULD band feed's messages, without any I/O: what the task sends and how a
// received text message is classified and mapped to the page's payload.
#include <string>
#include <string_view>

#include "varnholt_gui/contract.hpp"

namespace varnholt::gui::luld {

enum class MessageKind {
    ignored,  // not JSON, not an object, no string `type`, or a type we do not know
    band,     // `type` "Luld" with a `data` member
    ping,     // `type` "Ping"
};

struct FeedMessage {
    MessageKind kind = MessageKind::ignored;
    LuldUpdatePayload band;  // meaningful for MessageKind::band only
};

// Never throws; anything it does not understand is `ignored`.
FeedMessage parse_feed_message(std::string_view text);

// Whether a band may be shown for the subscribed symbol: a band that names
// another symbol never is (the page would show another stock's limits); one
// that names none is taken as the feed's answer to our subscription.
bool is_band_for(const LuldUpdatePayload& band, std::string_view symbol);

// Compact JSON, members in alphabetical order.
std::string subscribe_message(std::string_view symbol);
std::string pong_message();

}  // namespace varnholt::gui::luld
