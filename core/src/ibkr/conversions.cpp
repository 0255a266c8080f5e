/*
 * Turns decoded TWS values into the updates handed on to consumers: depth rows and trades with
 * sizes passed through saturating_size, a halt tick as a HaltKind, RTVolume text as two numbers.
 * The functions keep no state between calls. A halt value or RTVolume text that can't be
 * interpreted gives nullopt, while an unexpected depth code falls back to a default.
 */
#include <ctime>
#include <string>
#include <utility>

#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/saturating.hpp"

namespace varnholt::ibkr {

namespace {

DepthSide side_of(std::int32_t code) { return code == 1 ? DepthSide::Bid : DepthSide::Ask; }

// Code 1 and unknown codes both count as an update, so an unknown code never inserts or deletes a
// row.
DepthOperation operation_of(std::int32_t code) {
    switch (code) {
        case 0: return DepthOperation::Insert;
        case 2: return DepthOperation::Delete;
        default: return DepthOperation::Update;
    }
}

}  // namespace

DepthUpdate to_depth_update(const DepthRow& row) {
    return DepthUpdate{{}, row.price, saturating_size(row.size), row.position, side_of(row.side),
                       operation_of(row.operation)};
}

DepthUpdate to_depth_update(const DepthRowL2& row) {
    return DepthUpdate{row.market_maker.str(), row.price, saturating_size(row.size), row.position,
                       side_of(row.side), operation_of(row.operation)};
}

TradeUpdate to_trade_update(const TradeTick& tick) {
    constexpr std::int64_t day = 86'400;
    // The remainder of a negative time is negative, so a day is added and the remainder taken
    // again: -1 gives -1, then 86399, which is 23:59:59.
    const std::int64_t of_day = ((tick.time % day) + day) % day;  // UTC, also for times before 1970
    // HH:MM:SS written by hand: a format call was half the cost of a trade's way to the page.
    std::string time = "00:00:00";
    const auto two_digits = [&time](std::size_t at, std::int64_t value) {
        time[at] = static_cast<char>('0' + value / 10);
        time[at + 1] = static_cast<char>('0' + value % 10);
    };
    // For 52205 seconds: 52205 / 3600 is 14, 870 minutes % 60 is 30, and 5 seconds remain, so
    // "14:30:05".
    two_digits(0, of_day / 3600);
    two_digits(3, of_day / 60 % 60);
    two_digits(6, of_day % 60);
    return TradeUpdate{std::move(time), tick.price, saturating_size(tick.size), tick.exchange};
}

std::optional<HaltKind> halt_kind_of(double tick_value) noexcept {
    // Exact values only: the field is a decimal TWS writes as a whole number.
    if (tick_value == 0) return HaltKind::none;
    if (tick_value == 1) return HaltKind::halted;
    if (tick_value == 2) return HaltKind::paused;
    return std::nullopt;
}

std::optional<RtVolumeUpdate> parse_rtvolume(std::string_view text) {
    // price;size;time;total volume;vwap;single trade — only fields four and five matter.
    std::string_view fields[5];
    std::size_t count = 0;
    std::size_t start = 0;
    // Ends after five fields or at the end of the text. Four semicolons are enough, and whatever
    // follows the fifth field is not looked at.
    while (count < 5) {
        const std::size_t semi = text.find(';', start);
        fields[count++] = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        if (semi == std::string_view::npos) {
            break;
        }
        start = semi + 1;
    }
    if (count < 5) {
        return std::nullopt;
    }
    const auto volume = wire::parse_double(fields[3]);
    if (!volume) {
        return std::nullopt;
    }
    const auto vwap = wire::parse_double(fields[4]);
    if (!vwap) {
        return std::nullopt;
    }
    return RtVolumeUpdate{*volume, *vwap};
}

}  // namespace varnholt::ibkr
