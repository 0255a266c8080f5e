#pragma once
// Records that the broker link hands to the market session.
#include <cstdint>
#include <string>

namespace varnholt {

// One trade of the time-and-sales list; also the trade-update payload.
struct TradeUpdate {
    std::string time;  // "HH:MM:SS", UTC
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};

// Day's total volume and VWAP from one RTVolume tick.
struct RtVolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;

    friend bool operator==(const RtVolumeUpdate&, const RtVolumeUpdate&) = default;
};

struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;

    friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

}  // namespace varnholt
