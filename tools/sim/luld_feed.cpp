/*
 * Serves LULD bands to WebSocket clients as JSON text and records the text they send. The accept
 * loop gives each connection its own strand, where an optional TLS handshake and the HTTP upgrade
 * come first; then a reader, a writer and a timer run side by side until one returns. Whatever is
 * to be sent goes through the connection's Link queue, so the timer, the reader and calls from
 * other threads never write to the socket themselves. Core holds the shared state and is kept
 * alive by the coroutines. The port is bound on construction, but connections are only served
 * after start().
 */
#include "varnholt/sim/luld_feed.hpp"

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "varnholt/async/queue.hpp"
#include "varnholt/sim/market.hpp"

namespace varnholt::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Errors come back as the first tuple element instead of being thrown, so a lost connection is an
// ordinary return from the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Applies to one step at a time: the TLS handshake and the reading of the upgrade request each get
// the full ten seconds.
constexpr std::chrono::seconds request_timeout{10};

// The text is empty for close and drop. These travel in the same queue as messages, so texts
// queued earlier are written first.
struct Outgoing {
    enum class Kind { text, close, drop } kind = Kind::text;
    std::string text;
};

// One accepted connection, shared by its session (which drains the queue) and
// the feed (which scripts it from any thread).
struct Link {
    Link(const asio::any_io_executor& ex, int64_t number) : id(number), queue(ex) {}

    void push(Outgoing out) { queue.try_push(std::move(out)); }

    const int64_t id;
    async::Queue<Outgoing> queue;
};

// Session-local state (session strand only).
struct SessionState {
    // Empty until the client subscribes; until then the timer sends pings but no bands. A later
    // subscribe replaces it.
    std::optional<std::string> symbol;
    // Kept unrounded, so small steps of the walk add up; only the limits sent are rounded to
    // cents.
    double reference = 0;
    // Tells the reader that a close was started here, so the client's answer to it is not counted
    // as a close of its own.
    bool closing_by_us = false;
};

// Rounds to two decimals, for example 187.456 to 18746 hundredths and so to 187.46.
double cents(double value) { return std::round(value * 100.0) / 100.0; }

// The ordered JSON type keeps the keys in the order they are set: type, then data with symbol,
// limit_up, limit_down and indicator. A missing indicator is sent as null, not left out. Invalid
// UTF-8 in a string is replaced, where the default handler would throw.
std::string band_text(const std::string& symbol, double limit_up, double limit_down,
                      const std::optional<std::string>& indicator) {
    nlohmann::ordered_json data;
    data["symbol"] = symbol;
    data["limit_up"] = limit_up;
    data["limit_down"] = limit_down;
    data["indicator"] = indicator ? nlohmann::ordered_json(*indicator) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json message;
    message["type"] = "Luld";
    message["data"] = std::move(data);
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Coroutines and posted handlers hold this by shared_ptr, so it may outlive the LuldFeed. The
// order of the members matters: the strand is built from ex, the acceptor from the strand and rng
// from options, so each must be declared after what it needs.
struct LuldFeed::Core {
    Core(asio::any_io_executor executor, LuldFeedOptions opts)
        : ex(std::move(executor)), options(std::move(opts)), strand(asio::make_strand(ex)), acceptor(strand),
          rng(options.seed) {}

    asio::any_io_executor ex;
    LuldFeedOptions options;
    asio::strand<asio::any_io_executor> strand;  // the acceptor's
    // Empty means plain WebSocket. TLS streams refer to this context, so it must stay in place
    // while a connection uses it.
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor;  // acceptor strand only, once started
    // First the address asked for, then the one really bound. After port 0 it holds the port the
    // system chose, which restart() binds again.
    tcp::endpoint endpoint;
    // Raised by stop() and restart(). An accept loop remembers the value it started with and ends
    // when the two differ, even if the acceptor is already open again.
    uint64_t generation = 0;  // acceptor strand only

    // Guards the members from links to rng. It is held for short blocks only, never across a
    // co_await.
    mutable std::mutex mutex;
    // Weak, because the session owns its Link: when the session ends the entry expires and no
    // longer counts as open.
    std::vector<std::weak_ptr<Link>> links;
    std::vector<LuldReceived> received;
    std::size_t accepted = 0;
    std::size_t close_frames = 0;
    bool refuse = false;
    std::optional<std::string> latest_band;  // replay: the last recorded band sent
    int64_t next_id = 1;
    // One generator for all sessions, so with several clients the timing decides which of them
    // gets which draw.
    std::mt19937_64 rng;

    // For wait_until: notified after every change of the state above.
    mutable std::mutex wait_mutex;
    mutable std::condition_variable changed;

    // Takes wait_mutex although it changes nothing under it: wait_until tests its predicate with
    // that lock held, so a change cannot slip in between a false result and the start of the wait.
    // Don't call this while holding mutex, since the predicate locks mutex after wait_mutex and
    // the opposite order could deadlock.
    void notify() {
        std::lock_guard lock(wait_mutex);
        changed.notify_all();
    }

    // Uses the throwing overloads, so a port in use surfaces as an exception from the constructor
    // or, through the promise, from restart(). The address reuse option must be set before bind;
    // it lets a restart take the port again while old connections still linger in the system.
    void open_acceptor() {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        endpoint = acceptor.local_endpoint();
    }

    // Drops expired entries and returns owning pointers to the others, so the caller can push
    // after the lock is released without a Link vanishing meanwhile.
    std::vector<std::shared_ptr<Link>> live_links() {
        std::vector<std::shared_ptr<Link>> out;
        std::lock_guard lock(mutex);
        std::erase_if(links, [&](const std::weak_ptr<Link>& weak) {
            auto link = weak.lock();
            if (!link) {
                return true;
            }
            out.push_back(std::move(link));
            return false;
        });
        return out;
    }

    // Each connection gets its own copy. One that is still in its handshake or upgrade has no Link
    // yet and gets nothing.
    void push_all(const Outgoing& out) {
        for (auto& link : live_links()) {
            link->push(out);
        }
    }
};

namespace {

using Core = LuldFeed::Core;

// Keeps every text message for received() and acts on subscribe requests. It returns on the first
// read error, which ends the whole session.
template <class Ws>
asio::awaitable<void> read_client(std::shared_ptr<Core> core, Ws& ws, std::shared_ptr<Link> link,
                                  SessionState& session) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            // This error means a close handshake took place. A connection that breaks off without
            // one gives another error and is not counted.
            if (ec == websocket::error::closed && !session.closing_by_us) {
                std::lock_guard lock(core->mutex);
                ++core->close_frames;
            }
            core->notify();
            co_return;
        }
        // Binary messages are neither recorded nor parsed.
        if (!ws.got_text()) {
            buffer.consume(size);
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(size);
        // Text that is no JSON yields a discarded value instead of an exception, so it is still
        // recorded but matches no request. Parsing has to come before text is moved into received.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        {
            std::lock_guard lock(core->mutex);
            core->received.push_back({link->id, std::move(text)});
        }
        core->notify();
        if (json.is_object() && json.value("action", "") == "subscribe" && json.contains("symbol") &&
            json["symbol"].is_string()) {
            session.symbol = json["symbol"].get<std::string>();
            // In a replay the subscriber gets the last recorded band at once, whatever symbol it
            // names; otherwise it would see none until the recording brings the next.
            if (!core->options.synthetic) {
                std::optional<std::string> band;
                {
                    std::lock_guard lock(core->mutex);
                    band = core->latest_band;
                }
                if (band) link->push({Outgoing::Kind::text, std::move(*band)});
                continue;
            }
            const auto* info = Market::find(*session.symbol);
            // The limits lie 5 % either side of the reference. A symbol the market does not know
            // starts at 50.0, so its first band is 52.50 and 47.50.
            session.reference = info ? info->base_price : 50.0;
            link->push({Outgoing::Kind::text,
                        band_text(*session.symbol, cents(session.reference * 1.05), cents(session.reference * 0.95),
                                  std::nullopt)});
        }
    }
}

// The only writer of the connection: one write in flight, in queue order.
template <class Ws>
asio::awaitable<void> write_client(Ws& ws, std::shared_ptr<Link> link, SessionState& session) {
    std::vector<Outgoing> batch;
    for (;;) {
        batch.clear();
        // Never closed: the session ends when one of its tasks does.
        co_await link->queue.pop_some(batch, async::Queue<Outgoing>::unbounded);
        for (auto& out : batch) {
            switch (out.kind) {
                case Outgoing::Kind::text: {
                    ws.text(true);
                    // The buffer points into batch, which stays untouched until the write has
                    // finished.
                    auto [ec, size] = co_await ws.async_write(asio::buffer(out.text), use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
                case Outgoing::Kind::close: {
                    // Set before the close starts, because the reader can finish while async_close
                    // is still waiting. Anything queued behind the close is never sent.
                    session.closing_by_us = true;
                    co_await ws.async_close(websocket::close_code::normal, use_tuple);
                    co_return;
                }
                // No close frame goes out, so the client sees a lost connection instead of an
                // orderly end.
                case Outgoing::Kind::drop: {
                    // Shut down only: the descriptor is closed with the stream once
                    // the session's other operations have finished with it.
                    error_code ignored;
                    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    co_return;
                }
            }
        }
    }
}

// Bands for the subscribed symbol (a random walk around its reference price) and pings.
asio::awaitable<void> tick_client(std::shared_ptr<Core> core, std::shared_ptr<Link> link, SessionState& session) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto band_every = core->options.band_interval;
    const auto ping_every = core->options.ping_interval;
    auto next_band = std::chrono::steady_clock::now() + band_every;
    auto next_ping = std::chrono::steady_clock::now() + ping_every;
    for (;;) {
        // With both intervals at 0 the timer is set to the far end of the clock and the coroutine
        // just waits. It must not return instead, as that would end the session.
        auto due = std::chrono::steady_clock::time_point::max();
        if (band_every.count() > 0) {
            due = std::min(due, next_band);
        }
        if (ping_every.count() > 0) {
            due = std::min(due, next_ping);
        }
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) {
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (band_every.count() > 0 && now >= next_band) {
            // Counted from now, not from the missed time, so a late wake-up leads to one band and
            // not to a run of them.
            next_band = now + band_every;
            if (session.symbol && core->options.synthetic) {
                double step = 0;
                {
                    std::lock_guard lock(core->mutex);
                    // The generator is shared by sessions on different strands, hence the lock.
                    step = std::normal_distribution<double>(0.0, 0.002)(core->rng);
                }
                // A step has a standard deviation of 0.2 %. A step of +0.004 takes 50.00 to 50.20,
                // giving limits of 52.71 and 47.69. The floor keeps the price above zero.
                session.reference = std::max(0.01, session.reference * (1.0 + step));
                link->push({Outgoing::Kind::text, band_text(*session.symbol, cents(session.reference * 1.05),
                                                            cents(session.reference * 0.95), std::nullopt)});
            }
        }
        if (ping_every.count() > 0 && now >= next_ping) {
            next_ping = now + ping_every;
            link->push({Outgoing::Kind::text, R"({"type":"Ping"})"});
        }
    }
}

// Works on a plain or a TLS stream. Only a request that passes the checks becomes a WebSocket
// session with a Link; others get an HTTP error and the connection is shut down.
template <class Stream>
asio::awaitable<void> upgrade_and_serve(std::shared_ptr<Core> core, Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::get_lowest_layer(stream).expires_after(request_timeout);
    auto [read_ec, read_size] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (read_ec) {
        co_return;
    }
    // The timer of the TCP layer has to be off before the WebSocket stream applies its own
    // timeouts, or it could cut off a healthy session.
    beast::get_lowest_layer(stream).expires_never();
    bool refuse = false;
    {
        std::lock_guard lock(core->mutex);
        refuse = core->refuse;
    }
    // Refusing takes precedence, so a wrong path then gets 503 and not 404. The target is compared
    // whole: a query string after the path makes it a mismatch.
    if (refuse || !websocket::is_upgrade(request) || request.target() != core->options.path) {
        http::response<http::string_body> response{refuse ? http::status::service_unavailable : http::status::not_found,
                                                   request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = refuse ? "upgrades refused\n" : "no such WebSocket endpoint\n";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, use_tuple);
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
    if (accept_ec) {
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Link> link;
    {
        // Numbering and registering under one lock makes ids rise from 1 in the order the upgrades
        // finished. Refused or failed upgrades are not counted.
        std::lock_guard lock(core->mutex);
        link = std::make_shared<Link>(ex, core->next_id++);
        core->links.push_back(link);
        ++core->accepted;
    }
    core->notify();
    SessionState session;
    // The first of the three to return cancels the other two, and the expression completes only
    // when all have ended. That is why they may hold references to ws and session, which live in
    // this frame.
    co_await (read_client(core, ws, link, session) || write_client(ws, link, session) ||
              tick_client(core, link, session));
    // Released before the notification, so a waiter that checks open_connections() already sees
    // the lower count.
    link.reset();
    core->notify();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Core> core, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!core->tls) {
        co_await upgrade_and_serve(core, std::move(stream));
        co_return;
    }
    ssl::stream<beast::tcp_stream> tls_stream(std::move(stream), *core->tls);
    beast::get_lowest_layer(tls_stream).expires_after(request_timeout);
    auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) {
        co_return;  // for example a client that does not trust our certificate
    }
    co_await upgrade_and_serve(core, std::move(tls_stream));
}

// Acceptor strand. Ends when its acceptor is closed or replaced.
asio::awaitable<void> accept_loop(std::shared_ptr<Core> core, uint64_t generation) {
    for (;;) {
        // A strand per connection keeps its reader, writer and timer from running at the same
        // time, so SessionState needs no lock.
        auto [ec, socket] = co_await core->acceptor.async_accept(asio::make_strand(core->ex), use_tuple);
        // stop() or restart() may have run during the wait. A socket accepted meanwhile is then
        // closed by its destructor, not served.
        if (generation != core->generation || !core->acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        // Fetched first, because the order in which arguments are evaluated is unspecified and the
        // socket is moved in the same call.
        const auto connection_ex = socket.get_executor();
        asio::co_spawn(connection_ex, serve_connection(core, std::move(socket)), asio::detached);
    }
}

// Call on the acceptor strand, since it reads generation.
void start_accepting(const std::shared_ptr<Core>& core) {
    asio::co_spawn(core->strand, accept_loop(core, core->generation), asio::detached);
}

}  // namespace

// Throws when the certificate, the key or the address cannot be used. Afterwards the socket is
// listening, so port() and url() are valid and early clients wait in the system's backlog until
// start().
LuldFeed::LuldFeed(boost::asio::any_io_executor ex, LuldFeedOptions options)
    : core_(std::make_shared<Core>(std::move(ex), std::move(options))) {
    if (core_->options.tls) {
        core_->tls.emplace(ssl::context::tls_server);
        core_->tls->use_certificate_chain_file(core_->options.tls->certificate_chain);
        core_->tls->use_private_key_file(core_->options.tls->private_key, ssl::context::pem);
    }
    core_->endpoint = tcp::endpoint(asio::ip::make_address(core_->options.bind_address), core_->options.port);
    core_->open_acceptor();
}

LuldFeed::~LuldFeed() { stop(); }

uint16_t LuldFeed::port() const { return core_->endpoint.port(); }

std::string LuldFeed::url(const std::string& host) const {
    const std::string shown = host.empty() ? core_->endpoint.address().to_string() : host;
    return std::string(core_->tls ? "wss" : "ws") + "://" + shown + ":" + std::to_string(port()) + core_->options.path;
}

// Does not reopen an acceptor closed by stop(); the loop would end at once. Use restart() for
// that.
void LuldFeed::start() {
    asio::post(core_->strand, [core = core_] { start_accepting(core); });
}

// Returns without waiting: closing the acceptor and dropping the connections happen later, on the
// executor's threads.
void LuldFeed::stop() {
    asio::post(core_->strand, [core = core_] {
        ++core->generation;
        error_code ignored;
        core->acceptor.close(ignored);
    });
    drop_connections();
}

// Drops the clients and listens again on the same port, returning once the new acceptor is open.
// Capturing done by reference works because get() keeps this frame alive until the handler has set
// it.
void LuldFeed::restart() {
    drop_connections();
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(core_->strand, [core = core_, &done] {
        ++core->generation;
        error_code ignored;
        core->acceptor.close(ignored);
        try {
            core->open_acceptor();
            start_accepting(core);
            done.set_value();
        } catch (...) {
            // Hands a failed bind to the caller through get(); otherwise the exception would leave
            // the handler on an executor thread.
            done.set_exception(std::current_exception());
        }
    });
    // The handler needs one of those threads, so waiting on the only one would hang.
    finished.get();  // call from outside the executor's threads
}

// Affects later upgrades only; open connections stay.
void LuldFeed::set_refuse_upgrades(bool refuse) {
    std::lock_guard lock(core_->mutex);
    core_->refuse = refuse;
}

void LuldFeed::send_text(std::string text) { core_->push_all({Outgoing::Kind::text, std::move(text)}); }

// Sends the text unchanged, even if it is no JSON, and remembers it only when its type is Luld, so
// a ping never replaces the band. Storing comes before sending: a client subscribing in between
// may get the band twice, while the other order could make it miss the band.
void LuldFeed::replay_text(std::string text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    const auto type = json.is_object() ? json.find("type") : json.end();
    if (type != json.end() && type->is_string() && type->get_ref<const std::string&>() == "Luld") {
        std::lock_guard lock(core_->mutex);
        core_->latest_band = text;
    }
    send_text(std::move(text));
}

void LuldFeed::send_band(const std::string& symbol, double limit_up, double limit_down,
                         std::optional<std::string> indicator) {
    send_text(band_text(symbol, limit_up, limit_down, indicator));
}

void LuldFeed::send_ping() { send_text(R"({"type":"Ping"})"); }

void LuldFeed::close_connections() { core_->push_all({Outgoing::Kind::close, {}}); }

void LuldFeed::drop_connections() { core_->push_all({Outgoing::Kind::drop, {}}); }

std::vector<LuldReceived> LuldFeed::received() const {
    std::lock_guard lock(core_->mutex);
    return core_->received;
}

// Counts from the end of the upgrade until the session has ended, not from the TCP accept.
std::size_t LuldFeed::open_connections() const { return core_->live_links().size(); }

std::size_t LuldFeed::accepted_connections() const {
    std::lock_guard lock(core_->mutex);
    return core_->accepted;
}

std::size_t LuldFeed::close_frames_received() const {
    std::lock_guard lock(core_->mutex);
    return core_->close_frames;
}

// The predicate runs before the first wait, after each notification and once more at the limit,
// whose result is returned. It runs with wait_mutex held, so it may call the getters but not
// wait_until.
bool LuldFeed::wait_until(const std::function<bool(const LuldFeed&)>& pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(core_->wait_mutex);
    return core_->changed.wait_for(lock, limit, [&] { return pred(*this); });
}

}  // namespace varnholt::sim
