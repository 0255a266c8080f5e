#pragma once
// TWS API frames written readably in tests: "a|b|" for the NUL-terminated
// fields, and the 4-byte length header put on or taken off.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "varnholt/ibkr/wire.hpp"

namespace varnholt::testing {

// "a|b|" -> "a\0b\0".
inline std::string nul(std::string fields) {
    for (auto& c : fields) {
        if (c == '|') c = '\0';
    }
    return fields;
}

// The payload behind its big-endian length, as TWS sends it.
inline std::string framed(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>(n & 0xFF)};
    out.append(payload);
    return out;
}

// The payload of exactly one complete frame.
inline std::string payload_of(std::string_view frame) {
    const auto parsed = ibkr::wire::parse_frame(frame);
    EXPECT_EQ(parsed.status, ibkr::wire::ParseStatus::complete);
    EXPECT_EQ(parsed.consumed, frame.size());
    return std::string(parsed.payload);
}

}  // namespace varnholt::testing
