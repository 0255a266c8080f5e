#pragma once
// TWS's own connectivity, folded from its connection-level notices: whether TWS
// still reaches IB (1100 lost; 1101/1102 restored) and which data farms are
// down (2103/2105/2157, each restored by its OK notice for the same farm).
// While either holds, data on screen may be stale even though our socket is fine.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnholt::ibkr {

struct Connectivity {
    enum class State { ok, degraded, lost };
    State state = State::ok;
    std::int32_t code = 0;  // the notice that caused the state (0 when ok)
    std::string message;    // TWS's text of that notice

    friend bool operator==(const Connectivity&, const Connectivity&) = default;
};

const char* to_string(Connectivity::State state);

// Not thread-safe: one owner feeds it the notices in TWS order.
class ConnectivityTracker {
public:
    // The new overall state when this notice changed it; nullopt otherwise
    // (other codes, a repeated notice, an OK for a farm that was not down).
    std::optional<Connectivity> on_notice(std::int32_t code, const std::string& message);
    [[nodiscard]] const Connectivity& current() const noexcept { return current_; }

private:
    struct Problem {
        std::int32_t code;
        std::string farm;
        std::string message;
    };
    Connectivity overall() const;

    std::optional<std::pair<std::int32_t, std::string>> lost_;  // 1100 / 2110 and its text
    std::vector<Problem> farms_down_;                           // oldest first
    Connectivity current_;
};

}  // namespace varnholt::ibkr
