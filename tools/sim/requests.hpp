#pragma once
// The requests of one connection after its handshake: each is decoded with the
// client's own request decoders and answered as the script says (details, errors,
// subscriptions that end or drop the connection after N items), and the synthetic
// market then feeds the open subscriptions. Strand only.
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/sim/gateway.hpp"
#include "varnholt/sim/market.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace varnholt::sim {

class Connection;
class ReplayPlayer;

class Requests {
public:
    // `connection` owns this object; `strand` is the gateway's.
    Requests(Connection& connection, const boost::asio::any_io_executor& strand, uint64_t seed);
    ~Requests();

    // One request: its message id and the rest of its fields in `r`.
    void handle(int32_t msg_id, ibkr::wire::FieldReader& r);

    // Paces the market's changes and trades into the subscriptions until stop(); with a
    // recording to replay, plays that instead.
    boost::asio::awaitable<void> pump();
    void stop();

    // The gateway's scripted pushes to this connection.
    void depth_burst(std::size_t rows, const Script& sc);
    void depth_reset(const Script& sc);
    void depth_halt();
    void trade_burst(std::size_t trades, const Script& sc);
    void trade_print(double price, std::int64_t size, const Script& sc);
    void trade_halt_tick(bool past_limit, const Script& sc);
    void halted_tick(double value, const Script& sc);

private:
    enum class Kind { depth, tick_by_tick, market_data };

    struct Sub {
        Kind kind = Kind::depth;
        std::string symbol;
        int32_t rows = 0;
        bool smart = false;
        bool rt_volume = false;
        std::size_t sent = 0;
        bool silent = false;
    };

    // The answer to each decoded request, as the script says.
    void on(const ibkr::msg::ReqContractData& q, const Script& sc);
    void on(const ibkr::msg::ReqMktDepth& q, const Script& sc);
    void on(const ibkr::msg::CancelMktDepth& q, const Script& sc);
    void on(const ibkr::msg::ReqTickByTick& q, const Script& sc);
    void on(const ibkr::msg::CancelTickByTick& q, const Script& sc);
    void on(const ibkr::msg::ReqMktData& q, const Script& sc);
    void on(const ibkr::msg::CancelMktData& q, const Script& sc);

    // A data frame for a subscription, counted against the script's end/drop limits.
    void send_data(Sub& sub, std::string frame, const StreamScript& s);
    std::string depth_frame(int32_t req_id, const Sub& sub, const DepthChange& c) const;
    void send_book(int32_t req_id, Sub& sub, const StreamScript& s);
    // The wall's row in the subscription: the last row it asks for on the wall's side.
    std::optional<DepthChange> wall_row(const Sub& sub);
    // Whether a change of the market goes to the subscription: within its rows, and never onto the wall.
    bool sends(const Sub& sub, const DepthChange& c);
    void depth_step(const std::string& symbol, const Script& sc);
    void depth_rows(const std::string& symbol, std::size_t rows, const Script& sc);
    void trade_step(const std::string& symbol, const Script& sc);
    std::set<std::string> symbols_of(bool depth) const;

    Connection& conn_;
    Market market_;
    std::map<int32_t, Sub> subs_;
    boost::asio::steady_timer pump_timer_;
    bool stopped_ = false;
    std::unique_ptr<ReplayPlayer> replay_;  // the replay source instead of the market
};

}  // namespace varnholt::sim
