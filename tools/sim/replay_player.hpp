#pragma once
// One connection's playback of a recording (see varnholt/sim/replay.hpp): walks the
// records in order, maps recorded request ids to the program's, paces the frames and
// hands LULD messages to the feed. Strand only; owned by the connection's Requests.
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/sim/replay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace varnholt::sim {

class Connection;

class ReplayPlayer {
public:
    ReplayPlayer(Connection& connection, std::shared_ptr<const ReplaySource> source,
                 const boost::asio::any_io_executor& strand);

    // A request of the program (message id and the rest of its fields).
    void handle(int32_t msg_id, ibkr::wire::FieldReader& r);
    // Plays the recording (again and again with loop) until stop().
    boost::asio::awaitable<void> run();
    void stop();

private:
    // What the program asks for; a recorded request and a live one match on it.
    struct Key {
        ibkr::msg::RequestKind stream = ibkr::msg::RequestKind::depth;
        std::string symbol;
        std::string detail;  // tick-by-tick: the tick type
        auto operator<=>(const Key&) const = default;
    };

    // The recorded request `recorded_id` for `key`: bind it to the program's request,
    // waiting for that when allowed. False when it stays unmapped (its frames are left out).
    boost::asio::awaitable<bool> bind(int32_t recorded_id, const Key& key);
    boost::asio::awaitable<void> play_record(const record::Record& rec);
    boost::asio::awaitable<void> on_sent(std::string_view payload);
    boost::asio::awaitable<void> on_received(std::string_view payload);
    // Sleeps until `due` (steady clock), unless stopped.
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point due);
    // Before a new pass or after a recorded reconnection: the program's streams stay,
    // recorded ids start over.
    void carry_bindings();
    void send_rewritten(std::string_view payload, std::size_t id_field, int32_t live_id);
    void answer_from_cache(const Key& key, int32_t live_id);

    Connection& conn_;
    std::shared_ptr<const ReplaySource> source_;
    boost::asio::steady_timer timer_;         // pacing and backpressure
    boost::asio::steady_timer request_bell_;  // a live request arrived (cancelled to ring)
    bool stopped_ = false;

    std::map<Key, std::deque<int32_t>> pending_;  // live requests not yet mapped
    std::map<int32_t, std::pair<Key, int32_t>> bound_;  // recorded id -> key, live id
    std::map<Key, int32_t> carried_;              // live streams kept across a pass or reconnection
    std::set<int32_t> unmapped_;                  // recorded ids whose frames are left out
    std::map<int32_t, int32_t> live_to_recorded_;
    std::map<std::string, std::vector<std::string>> contract_cache_;  // symbol -> recorded answer payloads
    std::map<int32_t, std::string> contract_of_;  // recorded contract request id -> symbol

    int pass_ = 0;
    bool connection_seen_ = false;  // a recorded "connected" event or a frame came
    // Timing: record mono time `origin_mono_` plays at `origin_`.
    bool timed_ = false;
    int64_t origin_mono_ = 0;
    std::chrono::steady_clock::time_point origin_;
    std::size_t since_yield_ = 0;
    uint64_t stream_frames_ = 0;  // frames of the program's requests sent in this pass
};

}  // namespace varnholt::sim
