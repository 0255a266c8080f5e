#pragma once
// varnholt-sim's protocol server: the TWS side of the TWS API socket protocol on
// loopback, fed by the synthetic Market. Tests script it (ids in use, a close or
// hang during the handshake, errors for a request, streams that end or drop the
// connection after N items, bursts, raw frames, connectivity codes) and read back
// every request it received.
//
// Thread-safe: every public method may be called from any thread; connection
// work runs on one strand of the executor given at construction.
#include "varnholt/ibkr/items.hpp"
#include "varnholt/sim/market.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnholt::sim {

class ReplaySource;

struct ErrorReply {
    int32_t code = 0;
    std::string message;
};

// How the gateway answers one kind of subscription request.
struct StreamScript {
    std::vector<ErrorReply> errors;           // sent for the request right after it arrives, before any data
    std::optional<std::size_t> end_after;     // no more data after this many data messages
    std::optional<std::size_t> drop_after;    // close the connection after this many data messages
    std::size_t burst = 0;                    // depth: this many extra rows right after the initial book
    std::size_t frames_after_cancel = 0;      // data frames still sent for the id after its cancel
    bool reject = false;                      // send only `errors`, open no stream
};

struct Script {
    std::set<int32_t> client_ids_in_use;      // answered with 326, then closed
    bool close_during_handshake = false;      // close after reading the client's version range
    bool hang_in_handshake = false;           // never answer the version range
    std::optional<int32_t> server_version;    // answer exactly this instead of negotiating
    StreamScript depth, tick_by_tick, market_data;
    std::map<std::string, std::size_t> contract_details_count;  // symbol -> entries (default 1 for known symbols)
    std::map<std::string, ErrorReply> contract_details_error;   // symbol -> error instead of details
    std::set<std::string> contract_details_unanswered;          // symbols whose details request gets no answer
    std::map<std::string, ibkr::ContractDetails> contract_details_for;  // symbol -> these details instead of the market's
    int32_t max_depth_subscriptions = 3;       // one more gets 309
};

// How a connection hands its queued frames to TCP: all that is queued in one write
// (the default), or each frame in a write of its own, as a busy TWS may do.
enum class WriteMode { batched, per_frame };

struct GatewayOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 30401;                    // 0 = any free port (tests)
    uint64_t seed = 1;
    double depth_rate = 0;                    // depth changes per second per subscribed symbol
    double trade_rate = 0;                    // trades per second per subscribed symbol
    int32_t max_version = 200;
    std::string accounts = "DU1234567";
    bool record_sent = false;                 // keep every data frame sent (interop checks)
    WriteMode write_mode = WriteMode::batched;
    Script script;
    // Serve this recording instead of the synthetic market (varnholt/sim/replay.hpp);
    // the handshake answers at its server version unless the script names one.
    std::shared_ptr<const ReplaySource> replay;
    // Recorded LULD messages, in recording order, for the LULD feed (gateway strand).
    std::function<void(const std::string&)> on_luld_message;
    // A row held at one price and size in every book (market.hpp), sent as the
    // last row a depth subscription asks for on its side.
    std::optional<Wall> wall;
};

// The msg_id under which the handshake's version text is recorded.
inline constexpr int32_t recorded_handshake = 0;

// One request frame as received, once the gateway has handled it: fields[0] is the
// message id. The handshake's version text is recorded as msg_id recorded_handshake
// with fields {"API", "v164..200"}.
struct RecordedRequest {
    int64_t connection = 0;
    int32_t client_id = -1;
    int32_t msg_id = 0;
    std::vector<std::string> fields;
};

struct SentFrame {
    int64_t connection = 0;
    std::vector<std::string> fields;
};

class Gateway {
public:
    // Binds at once (throws std::system_error when the port is taken).
    Gateway(boost::asio::any_io_executor ex, GatewayOptions options);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    [[nodiscard]] uint16_t port() const;
    void start();
    void stop();  // closes the listener and every connection

    void set_script(Script script);
    Script script() const;

    // Sent to every open connection (after its handshake).
    void send_raw(std::string bytes);
    void send_error(int32_t id, int32_t code, std::string message);
    void send_connection_code(int32_t code, std::string message = {});
    void depth_burst(std::size_t rows);  // rows to every open depth subscription
    void depth_reset();                  // 317, then the whole book again as inserts
    void trade_burst(std::size_t trades);
    // One tick-by-tick trade at this price and size to every tick-by-tick
    // subscription, on venue ARCA: a test's print at a price it chose.
    void trade_print(double price, std::int64_t size);
    // A tick-by-tick trade of price 0 and size 0 to every tick-by-tick subscription:
    // with pastLimit set TWS's halt mark, without it (or the next one) the resume.
    void trade_halt_tick(bool past_limit);
    // Market data's halted tick (49) with this value to every market-data
    // subscription: -1 not available, 0 not halted, 1 general halt, 2 volatility
    // halt (LULD pause); any other value as it is, as a faulty TWS might.
    void halted_tick(double value);
    // 316 (depth halted) to every depth subscription, which the gateway then forgets.
    void depth_halt();
    void drop_connections();
    // Silent: nothing more is sent on any connection (no data, no answers, not even to a
    // handshake) while every socket stays open, as from a host that vanished.
    void set_silent(bool silent);
    void set_write_mode(WriteMode mode);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count(int32_t msg_id) const;
    [[nodiscard]] std::vector<SentFrame> sent() const;
    [[nodiscard]] std::size_t open_connections() const;
    [[nodiscard]] nlohmann::ordered_json record_json() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace varnholt::sim
