#include "varnholt/shares.hpp"

namespace varnholt {

std::string format_shares(std::int64_t shares) {
    // Unsigned, so the most negative count has a magnitude too.
    const std::uint64_t magnitude = shares < 0 ? 0 - static_cast<std::uint64_t>(shares) : static_cast<std::uint64_t>(shares);
    const std::string digits = std::to_string(magnitude);
    std::string out = shares < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace varnholt
