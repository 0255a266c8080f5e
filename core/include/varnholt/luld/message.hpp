#pragma once
// The LULD band feed's messages, without any I/O: what the client sends and how a
// received text message is classified and mapped to a band.
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::luld {

// One limit-up/limit-down band as the feed publishes it; members the message
// lacks or mistypes are empty, zero or absent.
struct Band {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;

    friend bool operator==(const Band&, const Band&) = default;
};

enum class MessageKind {
    ignored,  // not JSON, not an object, no string `type`, or a type we do not know
    band,     // `type` "Luld" with a `data` member
    ping,     // `type` "Ping"
};

struct FeedMessage {
    MessageKind kind = MessageKind::ignored;
    Band band;  // meaningful for MessageKind::band only
};

// Never throws; anything it does not understand is `ignored`.
FeedMessage parse_feed_message(std::string_view text);

// Why a band cannot be shown for the subscribed symbol. A band must name that
// symbol (another stock's limits, or limits of no stated stock, would be a lie)
// and carry two positive limits with limit_down below limit_up (a missing limit
// reads as 0).
enum class BandFault {
    none,
    no_symbol,
    other_symbol,
    limits_not_positive,
    limits_crossed,
};
BandFault band_fault(const Band& band, std::string_view symbol);

// band_fault(band, symbol) == BandFault::none.
bool is_band_for(const Band& band, std::string_view symbol);

// Compact JSON, members in alphabetical order.
std::string subscribe_message(std::string_view symbol);
std::string pong_message();

}  // namespace varnholt::luld
