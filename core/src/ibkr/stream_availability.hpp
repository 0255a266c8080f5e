#pragma once
// What a forwarding task tells its session about the availability of its TWS
// stream, the same for depth, trades and volume: a TWS error that ends the
// stream or makes it unavailable, and the first data after such an error.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "varnholt/ibkr/link.hpp"

namespace varnholt::ibkr {

class StreamAvailability {
public:
    // `symbol` is the forwarder's own, which outlives this.
    StreamAvailability(StreamKind kind, std::string_view symbol) : kind_(kind), symbol_(symbol) {}

    [[nodiscard]] StreamState unavailable(std::int32_t code, std::string_view tws_message) const {
        return StreamState{false, code, describe_stream_error(kind_, symbol_, code, tws_message)};
    }
    [[nodiscard]] StreamState available() const {
        return StreamState{true, 0, describe_stream_available(kind_, symbol_)};
    }

    // A TWS error for the request (the caller has logged it). 10089 marks the
    // stream unavailable until data comes, as TWS may still send some; a
    // terminal code ends it; advisories pass. True when the stream ends.
    template <class Message>
    bool on_error(std::int32_t code, std::string_view tws_message, std::vector<Message>& messages) {
        if (code == 10089) {
            messages.emplace_back(unavailable(code, tws_message));
            unavailable_until_data_ = true;
            return false;
        }
        if (ends_stream(code)) {
            messages.emplace_back(unavailable(code, tws_message));
            return true;
        }
        return false;
    }

    // Data of the stream arrives: available again after a 10089.
    template <class Message>
    void on_data(std::vector<Message>& messages) {
        if (std::exchange(unavailable_until_data_, false)) {
            messages.emplace_back(available());
        }
    }

private:
    StreamKind kind_;
    std::string_view symbol_;
    bool unavailable_until_data_ = false;
};

}  // namespace varnholt::ibkr
