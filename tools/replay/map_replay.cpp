/*
 * Replays a recording's records in order and turns them into 100 ms history columns of one
 * symbol's book, trades, price band and halts. Records go through add(), which first closes the
 * columns that end before the record's time and only then lets the record change the state, so a
 * column shows the state at its end. Requests seen in sent messages decide which received rows,
 * ticks and errors count. A column is stored as a book or as a gap with one reason. finish() must
 * follow the last record, or the open column is missing.
 */
#include "map_replay.hpp"

#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/luld/message.hpp"
#include "varnholt/saturating.hpp"

#include <cmath>
#include <variant>

namespace varnholt::replay_tool {

namespace {

namespace msg = ibkr::msg;
namespace wire = ibkr::wire;
using record::Kind;
using record::SessionEvent;

// TWS's connection-level codes (request id -1).
constexpr std::int32_t link_lost = 1100;
constexpr std::int32_t link_restored_data_lost = 1101;
// The subscriptions survived, so the book is kept; after 1101 it starts from empty.
constexpr std::int32_t link_restored = 1102;
// Depth codes that leave the request running but change the book.
constexpr std::int32_t depth_reset = 317;
constexpr std::int32_t depth_halted = 316;
// Marks the stream as down but keeps the book and the request, so the next depth row brings the
// map back.
constexpr std::int32_t unavailable_until_data = 10089;

// The end of the 100 ms column holding `t`: columns cover (end - 100 ms, end].
std::int64_t column_end_of(std::int64_t t) {
    // Division drops the remainder, so a time inside a column is rounded up: 250 ms gives q = 2,
    // then 3, and the end is 300 ms. A time of exactly 300 ms stays at 300 ms.
    std::int64_t q = t / map_column_ns;
    if (q * map_column_ns < t) ++q;
    return q * map_column_ns;
}

map::History::Options options_for(std::int64_t from_ns, std::int64_t to_ns) {
    map::History::Options o;
    // The whole stretch, whatever its length: the tool draws all of it.
    const std::int64_t minutes = (to_ns - from_ns) / 60'000'000'000 + 2;
    // Division rounds down, so the added 2 keeps the window longer than the stretch with room for
    // partial columns at the edges: 90 s gives 1 + 2 = 3 minutes.
    o.window = std::chrono::minutes(minutes);
    o.refresh = std::chrono::nanoseconds(map_column_ns);
    return o;
}

}  // namespace

// book_ is built from the member symbol_ because the parameter has already been moved from; this
// needs symbol_ to be declared before book_.
MapReplay::MapReplay(std::string symbol, std::int32_t server_version, std::int64_t from_ns, std::int64_t to_ns)
    : symbol_(std::move(symbol)),
      server_version_(server_version),
      from_ns_(from_ns),
      to_ns_(to_ns),
      history_(options_for(from_ns, to_ns)),
      book_(symbol_),
      // A recording started mid-session says so in its header: it was connected then.
      connected_(server_version != 0) {}

// True when the column overlaps the stretch, even in part. For a stretch from 1000 to 2000 ms the
// ends 1100 to 2000 pass; 1000 ends too early, and 2100 begins at 2000, which is too late.
bool MapReplay::in_stretch(std::int64_t column_end_ns) const noexcept {
    return column_end_ns > from_ns_ && column_end_ns - map_column_ns < to_ns_;
}

void MapReplay::add(const record::Record& r) {
    if (r.kind == Kind::end) {
        return;
    }
    // Must come before the switch: otherwise this record's change would show in columns that ended
    // before it.
    columns_until(r.stamp.wall_ns);
    switch (r.kind) {
        case Kind::session:
            on_session(r);
            break;
        case Kind::tws_sent:
            on_sent(r.body);
            break;
        case Kind::tws_received:
            on_received(r.body);
            break;
        case Kind::luld_message:
            on_luld(r.body);
            break;
        case Kind::end:
            break;
    }
}

// Adds the column still open after the last record. Clearing next_column_ makes a second call do
// nothing.
void MapReplay::finish() {
    if (next_column_) {
        add_column(*next_column_);
        next_column_.reset();
    }
}

// The first record only opens its column. A record stamped earlier than the open column closes
// nothing and acts on that column, so columns never run backwards.
void MapReplay::columns_until(std::int64_t time_ns) {
    if (!next_column_) {
        next_column_ = column_end_of(time_ns);
        return;
    }
    // A record stamped on a column's end still belongs to it.
    while (*next_column_ < time_ns) {
        // Spares stepping through long stretches that are not drawn. With from_ns_ at 60 s, an
        // open column ending at 1 s and a record at 90 s, the jump goes to 60 s and normal steps
        // follow; past the stretch it goes straight to the record's column.
        if (*next_column_ >= to_ns_ + map_column_ns || *next_column_ + map_column_ns <= from_ns_) {
            // Outside the stretch no column is kept: jump to where one would be.
            const std::int64_t target = *next_column_ < from_ns_ ? std::min(time_ns, from_ns_) : time_ns;
            const std::int64_t jump = column_end_of(target);
            if (jump > *next_column_) {
                reset_in_column_ = false;
                next_column_ = jump;
                continue;
            }
        }
        add_column(*next_column_);
        *next_column_ += map_column_ns;
    }
}

// Stores one column. Several reasons for a gap can hold at once, and the first in this order wins:
// a halt, for instance, hides a stream that is down. A session of another symbol counts as not
// connected.
void MapReplay::add_column(std::int64_t end_ns) {
    if (!in_stretch(end_ns)) {
        reset_in_column_ = false;
        return;
    }
    map::Marks marks;
    marks.band = band_;
    map::Gap gap = map::Gap::none;
    if (!connected_ || link_lost_ || !own_session_) {
        gap = map::Gap::not_connected;
        marks.band.reset();  // the band's feed runs with the session
    } else if (halt_.kind() != HaltKind::none) {
        gap = map::Gap::halted;
        marks.halted = true;
    } else if (stream_down_) {
        gap = map::Gap::stream;
    } else if (reset_in_column_) {
        // Reported even if new rows came later in the same column; the flag is cleared below, so a
        // reset marks just one column.
        gap = map::Gap::reset;
    } else if (!book_whole_ || !book_has_rows_) {
        gap = map::Gap::no_book_yet;
    }
    if (gap == map::Gap::none) {
        history_.add_book(end_ns, book_, marks);
    } else {
        history_.add_gap(end_ns, gap, marks);
    }
    reset_in_column_ = false;
}

// best_ is a cached copy of the book's best prices and must go with it. The flags that describe
// the book are left to the callers.
void MapReplay::clear_book() {
    book_.reset();
    best_.reset();
}

// Requests, book and halt state belong to one connection, so nothing of them carries over. band_
// and own_session_ stay, as they follow LULD and session records instead.
void MapReplay::new_connection() {
    connected_ = true;
    link_lost_ = false;
    book_ = L2Book(symbol_);
    best_.reset();
    classifier_ = flow::TradeClassifier();
    depth_requests_.clear();
    trade_requests_.clear();
    market_data_requests_.clear();
    book_whole_ = false;
    book_has_rows_ = false;
    stream_down_ = false;
    reset_in_column_ = false;
    trade_marked_halt_ = false;
    halt_.reset();
}

void MapReplay::on_session(const record::Record& r) {
    switch (r.event) {
        case SessionEvent::started:
            // While this is false, depth rows, trades and halt ticks are dropped and columns
            // become gaps.
            own_session_ = r.text == symbol_;
            if (!own_session_) other_symbols_.insert(std::string(r.text));
            break;
        case SessionEvent::connected:
            server_version_ = r.value;
            new_connection();
            break;
        case SessionEvent::stopped:
            connected_ = false;
            band_.reset();
            break;
    }
}

// Tracks which requests are open, since replies carry only the request id. A message that cannot
// be decoded changes nothing.
void MapReplay::on_sent(std::string_view body) {
    const auto id = msg::message_id(body);
    if (!id) return;
    wire::FieldReader f(body);
    f.skip();  // the message id
    switch (*id) {
        case msg::out::req_mkt_depth:
            if (const auto req = msg::decode_req_mkt_depth(f)) {
                // TWS answers a new request with the whole book, from empty.
                depth_requests_.insert(req->req_id);
                clear_book();
                // The book can now be trusted as complete, but columns stay gaps until its first
                // row arrives.
                book_whole_ = true;
                book_has_rows_ = false;
            }
            break;
        case msg::out::cancel_mkt_depth:
            if (const auto req = msg::decode_cancel_mkt_depth(f)) depth_requests_.erase(req->req_id);
            break;
        case msg::out::req_tick_by_tick:
            if (const auto req = msg::decode_req_tick_by_tick(f)) trade_requests_.insert(req->req_id);
            break;
        case msg::out::cancel_tick_by_tick:
            if (const auto req = msg::decode_cancel_tick_by_tick(f)) trade_requests_.erase(req->req_id);
            break;
        case msg::out::req_mkt_data:
            if (const auto req = msg::decode_req_mkt_data(f)) market_data_requests_.insert(req->req_id);
            break;
        case msg::out::cancel_mkt_data:
            if (const auto req = msg::decode_cancel_mkt_data(f)) market_data_requests_.erase(req->req_id);
            break;
        default:
            break;
    }
}

void MapReplay::on_received(std::string_view body) {
    wire::FieldReader f(body);
    msg::decode_inbound(f, server_version_, inbound_);
    const msg::Inbound& m = inbound_;
    if (m.kind == nullptr) {
        return;  // a message the map has no use for
    }
    const auto* market_data = std::get_if<ibkr::MarketDataItem>(&m.value);
    const auto* generic = market_data != nullptr ? std::get_if<ibkr::GenericTick>(market_data) : nullptr;
    const bool wanted =
        std::holds_alternative<ibkr::DepthRow>(m.value) || std::holds_alternative<ibkr::DepthRowL2>(m.value) ||
        std::holds_alternative<ibkr::TradeTick>(m.value) || std::holds_alternative<msg::ErrMsg>(m.value) ||
        (generic != nullptr && generic->tick_type == ibkr::halted_tick);
    // Tested before f.ok(), so undecodable_ counts failures only among messages the map uses.
    if (!wanted) {
        return;
    }
    if (!f.ok()) {
        ++undecodable_;
        return;
    }
    if (const auto* row = std::get_if<ibkr::DepthRowL2>(&m.value)) {
        on_depth_row(*m.request_id, ibkr::to_depth_update(*row));
    } else if (const auto* plain = std::get_if<ibkr::DepthRow>(&m.value)) {
        on_depth_row(*m.request_id, ibkr::to_depth_update(*plain));
    } else if (const auto* tick = std::get_if<ibkr::TradeTick>(&m.value)) {
        if (tick->tick_type == 1 || tick->tick_type == 2) {
            on_trade(*m.request_id, tick->price, tick->size, tick->past_limit);
        }
    } else if (const auto* error = std::get_if<msg::ErrMsg>(&m.value)) {
        on_error(error->id, error->code);
    } else if (generic != nullptr) {
        on_halted_tick(*m.request_id, generic->value);
    }
}

// With request 5 open, rows of 5 are applied and rows of 4 dropped. With no request open, rows are
// applied too, but book_whole_ goes false and the columns stay gaps until a new depth request is
// sent.
void MapReplay::on_depth_row(std::int32_t request, DepthUpdate&& update) {
    if (!connected_ || !own_session_) return;
    if (depth_requests_.count(request) == 0) {
        if (!depth_requests_.empty()) return;  // a stream that was ended or replaced
        // Rows of a request the recording does not hold: its book began before the file.
        mid_stream_ = true;
        book_whole_ = false;
    }
    book_.apply(std::move(update));
    // The row may have moved the best prices; the next trade reads them again.
    best_.reset();
    book_has_rows_ = true;
    stream_down_ = false;
}

void MapReplay::on_error(std::int32_t request, std::int32_t code) {
    if (request == -1) {
        if (code == link_lost) {
            link_lost_ = true;
        } else if (code == link_restored_data_lost) {
            // The subscriptions are requested again; the book starts over.
            link_lost_ = false;
            clear_book();
            book_has_rows_ = false;
            reset_in_column_ = true;
        } else if (code == link_restored) {
            link_lost_ = false;
        }
        return;
    }
    // Follows the rule for rows: without a known request, a stream joined midway takes errors of
    // whatever id.
    const bool depth = depth_requests_.count(request) != 0 || (depth_requests_.empty() && mid_stream_);
    if (!depth) return;
    if (code == depth_reset) {
        clear_book();
        book_has_rows_ = false;
        reset_in_column_ = true;
    } else if (code == depth_halted) {
        clear_book();
        book_has_rows_ = false;
        // Stays set until the next depth row is applied.
        stream_down_ = true;
    } else if (code == unavailable_until_data || ibkr::ends_stream(code)) {
        stream_down_ = true;
    }
}

void MapReplay::on_trade(std::int32_t request, double price, double size, bool past_limit) {
    if (!connected_ || !own_session_) return;
    if (trade_requests_.count(request) == 0 && !trade_requests_.empty()) return;
    if (price == 0 && size == 0) {
        // Halt and resume marks, never trades: pastLimit halts, the next 0/0 resumes.
        if (!trade_marked_halt_ && past_limit) {
            // Remembered because the resume is told by order, not by its flag: 0/0 with past_limit
            // halts, and the following 0/0 resumes whatever its flag. A 0/0 without past_limit and
            // no halt before it is ignored.
            trade_marked_halt_ = true;
            halt_.on_trade_mark(true);
        } else if (trade_marked_halt_) {
            trade_marked_halt_ = false;
            halt_.on_trade_mark(false);
        }
        return;
    }
    if (!best_) best_.emplace(book_.best_bid(), book_.best_ask());
    // Runs before the stretch is checked, so classifier_, which is kept from trade to trade, also
    // sees those outside it.
    const auto side = classifier_.classify(price, best_->first, best_->second);
    // add() has already moved next_column_ to the column holding this trade, so the trade reaches
    // the history before its column does.
    if (next_column_ && in_stretch(*next_column_)) {
        history_.add_trade(price, saturating_size(size), side);
    }
}

void MapReplay::on_halted_tick(std::int32_t request, double value) {
    if (!connected_ || !own_session_) return;
    if (market_data_requests_.count(request) == 0 && !market_data_requests_.empty()) return;
    // As the session takes it: -1 and values TWS does not define change nothing.
    if (const auto kind = ibkr::halt_kind_of(value)) halt_.on_halted_tick(*kind);
}

// The last band stays in force until another message replaces it or the session stops. Limits of
// 9.50 and 10.50 are taken; 0 and 0, equal limits or NaN clear the band.
void MapReplay::on_luld(std::string_view text) {
    const auto m = luld::parse_feed_message(text);
    if (m.kind != luld::MessageKind::band || !luld::is_band_for(m.band, symbol_)) return;
    const double down = m.band.limit_down;
    const double up = m.band.limit_up;
    if (std::isfinite(down) && std::isfinite(up) && down > 0 && up > down) {
        band_ = std::pair{down, up};
    } else {
        band_.reset();  // a band without limits: none is known
    }
}

}  // namespace varnholt::replay_tool
