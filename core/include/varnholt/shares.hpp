#pragma once
// Share counts as a trader reads them, the same in every locale.
#include <cstdint>
#include <string>

namespace varnholt {

// "12,000": whole shares with thousands separators.
std::string format_shares(std::int64_t shares);

}  // namespace varnholt
