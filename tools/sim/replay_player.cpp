/*
 * Plays a recorded session back to one connection under the request ids that the program uses now.
 * ReplaySource::load() scans the file once for its symbols and times, and run() then reads it
 * again on each pass. Recorded requests reach bind(), which pairs their ids with live ones, and
 * recorded answers reach on_received(), which swaps the id and sends the frame. Meanwhile handle()
 * takes the program's own requests and cancels and changes the same maps, so whatever bind()
 * looked up before it waits must be looked up again afterwards.
 */
#include "replay_player.hpp"

#include "connection.hpp"
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/log.hpp"
#include "varnholt/sim/server_messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstring>
#include <variant>

namespace varnholt::sim {

namespace asio = boost::asio;
namespace msg = ibkr::msg;
namespace wire = ibkr::wire;
using record::Kind;
using record::ReadStatus;
using record::Record;
using record::RecordingReader;
using msg::RequestKind;

namespace {

// Waits return their error code instead of throwing, so a cancelled timer simply resumes the
// coroutine, which then checks its own state.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The playback waits while this much is queued for the socket, so at speed 0 the
// program's reading paces it and memory stays bounded.
constexpr std::size_t unsent_limit = 1 << 20;
// At speed 0 the playback lets the connection's other work run this often.
constexpr std::size_t yield_every = 512;

spdlog::logger& logger() { return *log::target("varnholt_sim"); }

// A request for a stream or for contract details, as the playback matches it.
struct Requested {
    RequestKind stream = RequestKind::depth;
    std::string symbol;
    std::string detail;  // tick-by-tick: the tick type
    int32_t req_id = 0;
};

// nullopt for any other message, and for one that does not decode (then r.ok() is false).
std::optional<Requested> requested(int32_t msg_id, wire::FieldReader& r, int32_t server_version) {
    // The reader must already be past the message id, since the decoders take the fields that
    // follow it.
    switch (msg_id) {
        case msg::out::req_contract_data:
            if (auto q = msg::decode_req_contract_data(r, server_version)) {
                return Requested{RequestKind::contract_details, q->contract.symbol, {}, q->req_id};
            }
            break;
        case msg::out::req_mkt_depth:
            if (auto q = msg::decode_req_mkt_depth(r)) {
                return Requested{RequestKind::depth, q->contract.symbol, {}, q->req_id};
            }
            break;
        case msg::out::req_tick_by_tick:
            if (auto q = msg::decode_req_tick_by_tick(r)) {
                // The tick type is part of the match, so "Last" and "AllLast" for one symbol are
                // two separate streams.
                return Requested{RequestKind::tick_by_tick, q->contract.symbol, q->tick_type, q->req_id};
            }
            break;
        case msg::out::req_mkt_data:
            if (auto q = msg::decode_req_mkt_data(r)) {
                return Requested{RequestKind::market_data, q->contract.symbol, {}, q->req_id};
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

// The 4-byte big-endian length, then the payload.
std::string length_prefix(std::size_t size) {
    std::string h(wire::header_size, '\0');
    for (std::size_t i = 0; i < wire::header_size; ++i) {
        // The highest byte comes first: a size of 300 gives the bytes 0, 0, 1, 44.
        h[i] = static_cast<char>((size >> (8 * (wire::header_size - 1 - i))) & 0xFF);
    }
    return h;
}

std::string frame_of(std::string_view payload) { return length_prefix(payload.size()) + std::string(payload); }

}  // namespace

// Reads the whole recording in advance to learn what handle() may accept and where playback
// starts. A recording that breaks off is still usable if it has at least one record; how the
// reading ended is kept in ending_ and ending_message_.
Result<std::shared_ptr<const ReplaySource>> ReplaySource::load(ReplayOptions options) {
    auto reader = RecordingReader::open(options.file);
    if (!reader) return make_error(reader.error());
    auto source = std::make_shared<ReplaySource>();
    source->header_ = reader->header();
    source->symbols_.insert(source->header_.symbol);
    Record r;
    ReadStatus s;
    int64_t first_mono = 0;
    int64_t last_mono = 0;
    while ((s = reader->next(r)) == ReadStatus::record) {
        // Skipped before counting, so a file holding nothing but an end record is refused as
        // empty, and the end record's stamp does not stretch the span.
        if (r.kind == Kind::end) continue;
        if (source->records_++ == 0) {
            source->first_wall_ns_ = r.stamp.wall_ns;
            first_mono = r.stamp.mono_ns;
        }
        last_mono = r.stamp.mono_ns;
        if (r.kind != Kind::tws_sent) continue;
        wire::FieldReader f(r.body);
        const int32_t id = f.i32("msgId");
        const auto q = requested(id, f, source->header_.server_version);
        if (q && !q->symbol.empty()) source->symbols_.insert(q->symbol);
    }
    source->ending_ = s;
    source->ending_message_ = reader->message();
    if (source->records_ == 0) {
        return make_error(fmt::format("{}: no records to replay{}", options.file.string(),
                                      s == ReadStatus::end ? "" : " (" + reader->message() + ")"));
    }
    source->span_ns_ = last_mono - first_mono;
    // A start time given in the options wins over the one in the header. This has to come before
    // options is moved into the source.
    if (options.from) {
        source->from_wall_ns_ = record::resolve_time(*options.from, source->first_wall_ns_);
    } else {
        source->from_wall_ns_ = source->header_.replay_from_ns;
    }
    source->options_ = std::move(options);
    return std::shared_ptr<const ReplaySource>(std::move(source));
}

ReplayPlayer::ReplayPlayer(Connection& connection, std::shared_ptr<const ReplaySource> source,
                           const asio::any_io_executor& strand)
    : conn_(connection), source_(std::move(source)), timer_(strand), request_bell_(strand) {}

// The flag is what ends playback. Cancelling the timers only wakes a coroutine that is waiting on
// one, so that it gets to see the flag.
void ReplayPlayer::stop() {
    stopped_ = true;
    timer_.cancel();
    request_bell_.cancel();
}

void ReplayPlayer::handle(int32_t msg_id, wire::FieldReader& r) {
    auto cancel = [&](std::optional<int32_t> id) {
        if (!id) return;
        // A cancel names no key, so every queue is searched. A queue may be left empty, which is
        // why bind() tests for that as well as for a missing key.
        for (auto& [k, ids] : pending_) std::erase(ids, *id);
        for (auto it = carried_.begin(); it != carried_.end();) {
            it = it->second == *id ? carried_.erase(it) : std::next(it);
        }
        if (auto it = live_to_recorded_.find(*id); it != live_to_recorded_.end()) {
            // TWS stops sending for a cancelled request: the recorded frames for it are left out.
            bound_.erase(it->second);
            // Without this mark, on_received() would find no binding for the next recorded frame
            // and try to make a new one from its message kind.
            unmapped_.insert(it->second);
            live_to_recorded_.erase(it);
        }
    };
    switch (msg_id) {
        case msg::out::cancel_mkt_depth: {
            auto q = msg::decode_cancel_mkt_depth(r);
            return cancel(q ? std::optional<int32_t>(q->req_id) : std::nullopt);
        }
        case msg::out::cancel_tick_by_tick: {
            auto q = msg::decode_cancel_tick_by_tick(r);
            return cancel(q ? std::optional<int32_t>(q->req_id) : std::nullopt);
        }
        case msg::out::cancel_mkt_data: {
            auto q = msg::decode_cancel_mkt_data(r);
            return cancel(q ? std::optional<int32_t>(q->req_id) : std::nullopt);
        }
        default:
            break;
    }
    const auto q = requested(msg_id, r, conn_.version());
    if (!q) {
        if (!r.ok()) logger().warn("Request {} on connection {} not understood: {}", msg_id, conn_.id(), r.error());
        return;
    }
    const Key key{q->stream, q->symbol, q->detail};
    const int32_t live_id = q->req_id;
    // Answered at once, because no record could ever match such a request and it would stay in
    // pending_ unanswered.
    if (source_->symbols().count(key.symbol) == 0) {
        conn_.send_error(live_id, {200, "No security definition has been found for the request"});
        return;
    }
    // The playback may already be past the recorded answer, so a repeated request is served from
    // the frames kept when it was played.
    if (key.stream == RequestKind::contract_details && contract_cache_.count(key.symbol) != 0) {
        answer_from_cache(key, live_id);
        return;
    }
    pending_[key].push_back(live_id);
    // Wakes bind() if it is waiting. If it is not, the id stays queued and a later bind() for this
    // key finds it.
    request_bell_.cancel();
}

// The cache holds payloads with their recorded ids, so each one is rewritten for the request being
// answered.
void ReplayPlayer::answer_from_cache(const Key& key, int32_t live_id) {
    for (const auto& payload : contract_cache_[key.symbol]) {
        if (auto id = msg::message_id(payload)) {
            if (auto field = msg::request_id_field(*id, conn_.version())) send_rewritten(payload, *field, live_id);
        }
    }
}

// Fields end in a NUL byte. For the fields "12", "7" and "abc" with id_field 1 and live id 9001,
// the 9 byte payload becomes 9 - 1 + 4 = 12 bytes, and the length prefix is made from the new
// size. A payload with too few fields is dropped without a message.
void ReplayPlayer::send_rewritten(std::string_view payload, std::size_t id_field, int32_t live_id) {
    // Field boundaries: the request id is replaced, every other byte goes as recorded.
    std::size_t start = 0;
    for (std::size_t i = 0; i < id_field; ++i) {
        const auto nul = payload.find('\0', start);
        if (nul == std::string_view::npos) return;
        start = nul + 1;
    }
    const auto end = payload.find('\0', start);
    if (end == std::string_view::npos) return;
    const std::string id = std::to_string(live_id);
    const std::size_t size = payload.size() - (end - start) + id.size();
    std::string frame = length_prefix(size);
    frame.reserve(wire::header_size + size);
    frame.append(payload.substr(0, start));
    frame.append(id);
    // Starts at the NUL that ended the old id, so the new id is terminated too.
    frame.append(payload.substr(end));
    conn_.send(std::move(frame));
}

void ReplayPlayer::carry_bindings() {
    for (const auto& [recorded, binding] : bound_) {
        // A contract details request is over once answered, so only streams are kept for the next
        // round.
        if (binding.first.stream != RequestKind::contract_details) carried_[binding.first] = binding.second;
    }
    bound_.clear();
    // The same recorded id may stand for another request from here on, so earlier exclusions must
    // not outlast the reset.
    unmapped_.clear();
    live_to_recorded_.clear();
    contract_of_.clear();
}

// Looks for a live id in order: an existing binding with the same key, a stream carried over, then
// the program's waiting requests. A recorded id that finds none goes into unmapped_.
asio::awaitable<bool> ReplayPlayer::bind(int32_t recorded_id, const Key& key) {
    if (auto it = bound_.find(recorded_id); it != bound_.end()) {
        if (it->second.first == key) co_return true;
        // The recorded session used this id again for something else, so the old pairing is
        // removed in both directions first.
        live_to_recorded_.erase(it->second.second);
        bound_.erase(it);
    }
    // A new recorded request gives an id that was left out earlier another chance.
    unmapped_.erase(recorded_id);
    // Both maps must change together: frames are looked up by recorded id, cancels by live id.
    auto take = [&](int32_t live_id) {
        bound_[recorded_id] = {key, live_id};
        live_to_recorded_[live_id] = recorded_id;
        if (key.stream == RequestKind::contract_details) contract_of_[recorded_id] = key.symbol;
    };
    if (auto c = carried_.find(key); c != carried_.end()) {
        // The program's stream goes on; what follows is a fresh book, as after TWS's reset.
        const int32_t live_id = c->second;
        carried_.erase(c);
        if (key.stream == RequestKind::depth) {
            conn_.send_error(live_id, {317, "Market depth data has been RESET. Please empty deep book contents before "
                                            "applying any new entries."});
        }
        take(live_id);
        co_return true;
    }
    // Only the first pass of a connection waits: a request the program made once is
    // not made again on a loop.
    const bool may_wait = pass_ == 0;
    const auto deadline = std::chrono::steady_clock::now() + source_->options().request_grace;
    const auto waited_from = std::chrono::steady_clock::now();
    for (;;) {
        // Tested on every round, because stop() wakes the wait below in the same way as a new
        // request does.
        if (stopped_ || conn_.closed()) co_return false;
        if (auto p = pending_.find(key); p != pending_.end() && !p->second.empty()) {
            // The oldest request goes first, so two identical requests by the program are paired
            // in the order they were made.
            const int32_t live_id = p->second.front();
            p->second.pop_front();
            take(live_id);
            // The clock stood still while waiting.
            origin_ += std::chrono::steady_clock::now() - waited_from;
            co_return true;
        }
        if (!may_wait || std::chrono::steady_clock::now() >= deadline) break;
        request_bell_.expires_at(deadline);
        // Ends at the deadline or when handle() rings. The result does not matter, since the loop
        // looks at pending_ again before it tests the deadline.
        co_await request_bell_.async_wait(use_tuple);
    }
    // A wait that ran out is added as well. After two seconds of waiting, later records play two
    // seconds later and keep their recorded spacing.
    origin_ += std::chrono::steady_clock::now() - waited_from;
    unmapped_.insert(recorded_id);
    if (may_wait) {
        logger().warn("Replay: the program did not ask for {} of {} (recorded request {}): its recorded data is left "
                      "out",
                      key.stream == RequestKind::contract_details ? "contract details"
                      : key.stream == RequestKind::depth           ? "market depth"
                      : key.stream == RequestKind::tick_by_tick    ? "tick-by-tick trades"
                                                                   : "market data",
                      key.symbol, recorded_id);
    }
    co_return false;
}

asio::awaitable<void> ReplayPlayer::on_sent(std::string_view payload) {
    wire::FieldReader f(payload);
    const int32_t id = f.i32("msgId");
    if (!f.ok()) co_return;
    // Recorded requests are decoded with the recording's server version, while handle() uses that
    // of the live connection.
    const auto q = requested(id, f, source_->header().server_version);
    if (!q) co_return;
    // A named key: GCC 12 has destroyed a temporary living across this co_await twice.
    const Key key{q->stream, q->symbol, q->detail};
    // The result can be ignored, because a failure is already noted in unmapped_ for
    // on_received().
    co_await bind(q->req_id, key);
}

asio::awaitable<void> ReplayPlayer::on_received(std::string_view payload) {
    const auto id = msg::message_id(payload);
    if (!id) co_return;
    const auto* kind = msg::inbound_kind(*id);
    const auto field = msg::request_id_field(*id, conn_.version());
    if (!kind || !field) co_return;  // NEXT_VALID_ID, MANAGED_ACCTS, CURRENT_TIME: the gateway answers those itself
    wire::FieldReader f(payload);
    for (std::size_t i = 0; i < *field; ++i) f.skip();
    const int32_t recorded_id = f.i32("reqId");
    if (!f.ok()) co_return;
    if (*id == msg::in::err_msg && recorded_id == -1) {
        conn_.send(frame_of(payload));  // a connection-level notice (1100, 2104, ...) as recorded
        co_return;
    }
    // Must come before the lookup in bound_. An id that was left out has no binding either and
    // would otherwise enter the fallback below.
    if (unmapped_.count(recorded_id) != 0) co_return;
    auto it = bound_.find(recorded_id);
    if (it == bound_.end()) {
        // No recorded request for this id (the recording started mid-session): the
        // message says what kind of stream it is, the header which symbol.
        const RequestKind stream = kind->answers;
        // A message that does not point to one kind of stream gives no key to match a request on.
        if (stream == RequestKind::any || stream == RequestKind::none) co_return;
        std::string detail;
        if (stream == RequestKind::tick_by_tick) {
            // The first reader has already moved on to the request id, so the full decode starts
            // over with its own reader. Anything but tick type 1 is taken as "AllLast".
            wire::FieldReader tf(payload);
            const auto m = msg::decode_inbound(tf, conn_.version());
            const auto* trade = std::get_if<ibkr::TradeTick>(&m.value);
            detail = trade && trade->tick_type == 1 ? "Last" : "AllLast";
        }
        const Key key{stream, source_->header().symbol, detail};
        if (!co_await bind(recorded_id, key)) co_return;
        // The iterator from the first lookup was the end position; bind() has added the entry
        // since.
        it = bound_.find(recorded_id);
        if (it == bound_.end()) co_return;
    }
    // Copied now, because the binding may be erased below while the id is still needed for
    // sending.
    const int32_t live_id = it->second.second;
    ++stream_frames_;
    if (it->second.first.stream == RequestKind::contract_details) {
        contract_cache_[it->second.first.symbol].emplace_back(payload);
        // An error ends a contract details request just as the end marker does. Both are cached
        // too, so a later answer from the cache is also complete.
        if (*id == msg::in::contract_data_end || *id == msg::in::err_msg) {
            // The answer is complete: the request is over.
            live_to_recorded_.erase(live_id);
            bound_.erase(it);
            // A late frame for this id is then dropped instead of starting a new binding.
            unmapped_.insert(recorded_id);
        }
    }
    send_rewritten(payload, *field, live_id);
}

asio::awaitable<void> ReplayPlayer::sleep_until(std::chrono::steady_clock::time_point due) {
    // A record that is already due is played without suspending, so a playback that has fallen
    // behind catches up in one run.
    if (stopped_ || due <= std::chrono::steady_clock::now()) co_return;
    timer_.expires_at(due);
    co_await timer_.async_wait(use_tuple);
}

asio::awaitable<void> ReplayPlayer::play_record(const Record& rec) {
    switch (rec.kind) {
        case Kind::session:
            if (rec.event == record::SessionEvent::connected) {
                // A later connection of the recorded session: its request ids start over.
                if (connection_seen_) carry_bindings();
                connection_seen_ = true;
            }
            co_return;
        case Kind::tws_sent:
            co_await on_sent(rec.body);
            co_return;
        case Kind::tws_received:
            connection_seen_ = true;
            co_await on_received(rec.body);
            co_return;
        case Kind::luld_message: {
            // Only a connection serving a stream feeds the band (the program's other
            // connections, if any, would repeat it).
            const auto& sink = conn_.core().options.on_luld_message;
            if (sink && !bound_.empty()) sink(std::string(rec.text));
            co_return;
        }
        case Kind::end:
            co_return;
    }
}

// Each pass opens the file afresh and starts its own clock. Reading stops at the first result that
// is not a record, so a damaged tail ends a pass in the same way as a normal end.
asio::awaitable<void> ReplayPlayer::run() {
    const auto& options = source_->options();
    const int64_t from = source_->from_wall_ns();
    while (!stopped_ && !conn_.closed()) {
        auto reader = RecordingReader::open(options.file);
        if (!reader) {
            logger().error("Replay: {}", reader.error());
            co_return;
        }
        timed_ = false;
        stream_frames_ = 0;
        Record rec;
        while (!stopped_ && !conn_.closed() && reader->next(rec) == ReadStatus::record) {
            // Records before the chosen start time are played without pauses, so the program's
            // books are already built when timed playback begins.
            const bool fast = options.speed <= 0 || (from != 0 && rec.stamp.wall_ns < from);
            if (!fast) {
                if (!timed_) {
                    timed_ = true;
                    origin_mono_ = rec.stamp.mono_ns;
                    origin_ = std::chrono::steady_clock::now();
                }
                // Measured from the origin and not from the previous record, so small delays do
                // not add up. At speed 2, a record 10 seconds after the origin is due after 5.
                const auto offset = std::chrono::nanoseconds(static_cast<int64_t>(
                    static_cast<double>(rec.stamp.mono_ns - origin_mono_) / options.speed));
                co_await sleep_until(origin_ + offset);
            }
            co_await play_record(rec);
            if (conn_.unsent_bytes() > unsent_limit) {
                // Waiting for half the limit, not just below it, lets a good stretch of records
                // follow before the next wait.
                co_await conn_.wait_unsent_below(unsent_limit / 2);
                since_yield_ = 0;
            } else if (++since_yield_ >= yield_every) {
                since_yield_ = 0;
                // When no record has to wait, nothing else suspends this loop. Posting to the
                // executor lets queued work run, such as reading the requests that bind() looks
                // for.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
        if (!options.loop) {
            logger().info("Replay: the recording has been played on connection {}", conn_.id());
            // The last book stays on screen for review, but it must not look live: the
            // data-farm notice turns the window's dot amber with this text.
            if (!stopped_ && !conn_.closed()) {
                conn_.send_error(-1, ErrorReply{2103, "Replay finished: the recording has no more data"});
            }
            co_return;
        }
        if (stream_frames_ == 0) {
            // Nothing the program asked for is in it: another pass would only spin.
            logger().warn("Replay: nothing of the recording went to the program on connection {}; no more passes",
                          conn_.id());
            co_return;
        }
        // Raised before the next pass starts, since bind() waits for requests only while this is
        // zero.
        ++pass_;
        carry_bindings();
        logger().info("Replay: starting the recording again on connection {} (pass {})", conn_.id(), pass_ + 1);
    }
}

}  // namespace varnholt::sim
