// The gateway's public face: the listener, the scripted pushes (posted to the strand the
// connections run on) and the records tests read back (under the lock).
#include "varnholt/sim/gateway.hpp"

#include "connection.hpp"
#include "gateway_core.hpp"
#include "varnholt/sim/replay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <system_error>

namespace varnholt::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The initializers depend on the member order in the class: the acceptor is built on the strand,
// so its completions run there, and `script` and `write_mode` read `options`, which must be
// declared before them. `options` stays const; the other two are copies that setters may replace
// later.
Gateway::Core::Core(asio::any_io_executor ex, GatewayOptions o)
    : strand(asio::make_strand(ex)), acceptor(strand), options(std::move(o)), script(options.script),
      write_mode(options.write_mode) {}

// Returns a copy, so callers work on a snapshot without holding the lock while they send.
Script Gateway::Core::current_script() const {
    std::lock_guard lock(mutex);
    return script;
}

// The entry is built before the lock is taken, so readers on other threads wait only for the
// append.
void Gateway::Core::record(int64_t connection, int32_t client_id, int32_t msg_id, std::vector<std::string> fields) {
    RecordedRequest r;
    r.connection = connection;
    r.client_id = client_id;
    r.msg_id = msg_id;
    r.fields = std::move(fields);
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
}

void Gateway::Core::record_sent(int64_t connection, std::vector<std::string> fields) {
    SentFrame s;
    s.connection = connection;
    s.fields = std::move(fields);
    std::lock_guard lock(mutex);
    sent.push_back(std::move(s));
}

// Defined in this source file, so only code here can instantiate it with its own lambdas.
template <class F>
void Gateway::Core::for_each_ready(F f) const {
    // A copy: what `f` does may close a connection, which removes it from the map.
    auto copy = connections;
    // Locking the weak pointer keeps the connection alive while `f` runs. State is checked at each
    // visit, so one that an earlier call closed is skipped.
    for (auto& [cid, weak] : copy) {
        if (auto c = weak.lock(); c && c->ready() && !c->closed()) f(*c);
    }
}

asio::awaitable<void> Gateway::Core::accept_loop() {
    // Keeps the core alive while the coroutine is suspended, even after the Gateway that started
    // it is gone.
    auto self = shared_from_this();
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // stop() closes the acceptor, which completes the pending accept with
            // operation_aborted. Other errors concern a single accept, so the loop goes on.
            if (stopped || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        error_code ignored;
        // Turns off Nagle's algorithm, so small frames leave without waiting for acknowledgements
        // of earlier ones. A failure is ignored because it affects only timing.
        socket.set_option(tcp::no_delay(true), ignored);
        const int64_t cid = next_connection++;
        auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), cid);
        // The map holds a weak pointer and so does not keep the connection alive.
        connections[cid] = conn;
        asio::co_spawn(strand, conn->run(), asio::detached);
    }
}

namespace {

// A version named in the script wins, then a positive one from the recording. With 176 in the
// recording, an unset script version becomes 176, while a script that says 180 keeps 180. This
// must happen before Core is built, which makes the options const and copies the script from them.
GatewayOptions with_replay_version(GatewayOptions o) {
    if (o.replay && !o.script.server_version && o.replay->header().server_version > 0) {
        o.script.server_version = o.replay->header().server_version;
    }
    return o;
}

}  // namespace

Gateway::Gateway(asio::any_io_executor ex, GatewayOptions options)
    : core_(std::make_shared<Core>(std::move(ex), with_replay_version(std::move(options)))) {
    tcp::endpoint ep(asio::ip::make_address(core_->options.bind_address), core_->options.port);
    core_->acceptor.open(ep.protocol());
    // Must be set before bind() to have an effect on it.
    core_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    core_->acceptor.bind(ep);
    // Clients can connect from here on; they wait in the listen backlog until start() runs the
    // accept loop.
    core_->acceptor.listen();
}

Gateway::~Gateway() { stop(); }

// Asks the socket rather than the options, so a configured port 0 yields the port the system
// picked. Throws once the listener is closed.
uint16_t Gateway::port() const { return core_->acceptor.local_endpoint().port(); }

void Gateway::start() { asio::co_spawn(core_->strand, core_->accept_loop(), asio::detached); }

// Only posts the work, so connections may still be open when this returns. The lambda owns the
// core, which lets the destructor call this too; a second call finds `stopped` set and does
// nothing.
void Gateway::stop() {
    asio::post(core_->strand, [core = core_] {
        if (core->stopped) return;
        core->stopped = true;
        error_code ignored;
        core->acceptor.close(ignored);
        // Unlike for_each_ready, this also reaches connections still in their handshake.
        auto copy = core->connections;
        for (auto& [cid, weak] : copy) {
            if (auto c = weak.lock()) c->close();
        }
    });
}

void Gateway::set_script(Script script) {
    std::lock_guard lock(core_->mutex);
    core_->script = std::move(script);
}

Script Gateway::script() const { return core_->current_script(); }

void Gateway::send_raw(std::string bytes) {
    asio::post(core_->strand, [core = core_, bytes = std::move(bytes)] {
        core->for_each_ready([&](Connection& c) { c.send_raw(bytes); });
    });
}

void Gateway::send_error(int32_t id, int32_t code, std::string message) {
    asio::post(core_->strand, [core = core_, id, code, message = std::move(message)] {
        core->for_each_ready([&](Connection& c) { c.send_error(id, {code, message}); });
    });
}

// An empty message selects a default text: 1100 to 1102 have their own, and 2104, for example,
// gives "Simulated notice 2104". Sent with id -1, as it belongs to no request.
void Gateway::send_connection_code(int32_t code, std::string message) {
    if (message.empty()) {
        switch (code) {
            case 1100:
                message = "Connectivity between IB and Trader Workstation has been lost.";
                break;
            case 1101:
                message = "Connectivity between IB and Trader Workstation has been restored - data lost.";
                break;
            case 1102:
                message = "Connectivity between IB and Trader Workstation has been restored - data maintained.";
                break;
            default:
                message = fmt::format("Simulated notice {}", code);
        }
    }
    send_error(-1, code, std::move(message));
}

void Gateway::depth_burst(std::size_t rows) {
    asio::post(core_->strand, [core = core_, rows] {
        // Read when the posted work runs, not when the caller asked, so a set_script() in between
        // counts. One snapshot serves all connections of this burst.
        const Script sc = core->current_script();
        core->for_each_ready([&](Connection& c) { c.requests().depth_burst(rows, sc); });
    });
}

void Gateway::depth_reset() {
    asio::post(core_->strand, [core = core_] {
        const Script sc = core->current_script();
        core->for_each_ready([&](Connection& c) { c.requests().depth_reset(sc); });
    });
}

void Gateway::trade_print(double price, std::int64_t size) {
    asio::post(core_->strand, [core = core_, price, size] {
        const Script sc = core->current_script();
        core->for_each_ready([&](Connection& c) { c.requests().trade_print(price, size, sc); });
    });
}

void Gateway::trade_halt_tick(bool past_limit) {
    asio::post(core_->strand, [core = core_, past_limit] {
        const Script sc = core->current_script();
        core->for_each_ready([&](Connection& c) { c.requests().trade_halt_tick(past_limit, sc); });
    });
}

void Gateway::halted_tick(double value) {
    asio::post(core_->strand, [core = core_, value] {
        const Script sc = core->current_script();
        core->for_each_ready([&](Connection& c) { c.requests().halted_tick(value, sc); });
    });
}

void Gateway::depth_halt() {
    asio::post(core_->strand, [core = core_] {
        core->for_each_ready([&](Connection& c) { c.requests().depth_halt(); });
    });
}

void Gateway::trade_burst(std::size_t trades) {
    asio::post(core_->strand, [core = core_, trades] {
        const Script sc = core->current_script();
        core->for_each_ready([&](Connection& c) { c.requests().trade_burst(trades, sc); });
    });
}

// Takes effect at once instead of queuing on the strand, so it can overtake pushes posted just
// before it.
void Gateway::set_silent(bool silent) { core_->silent.store(silent); }

void Gateway::set_write_mode(WriteMode mode) { core_->write_mode.store(mode); }

// Leaves the listener open, so clients can reconnect, unlike stop().
void Gateway::drop_connections() {
    asio::post(core_->strand, [core = core_] {
        auto copy = core->connections;
        for (auto& [cid, weak] : copy) {
            if (auto c = weak.lock()) c->close();
        }
    });
}

std::vector<RecordedRequest> Gateway::requests() const {
    std::lock_guard lock(core_->mutex);
    return core_->requests;
}

// Counts under the lock without copying the records; recorded_handshake counts handshakes.
std::size_t Gateway::request_count(int32_t msg_id) const {
    std::lock_guard lock(core_->mutex);
    std::size_t n = 0;
    for (const auto& r : core_->requests) n += r.msg_id == msg_id ? 1 : 0;
    return n;
}

std::vector<SentFrame> Gateway::sent() const {
    std::lock_guard lock(core_->mutex);
    return core_->sent;
}

std::size_t Gateway::open_connections() const {
    return core_->ready_connections.load();
}

// One lock covers both lists, so they show the same moment. The arrays are created first, so an
// empty list appears as [] rather than null.
nlohmann::ordered_json Gateway::record_json() const {
    std::lock_guard lock(core_->mutex);
    nlohmann::ordered_json out;
    out["requests"] = nlohmann::ordered_json::array();
    for (const auto& r : core_->requests) {
        nlohmann::ordered_json j;
        j["connection"] = r.connection;
        j["client_id"] = r.client_id;
        j["msg_id"] = r.msg_id;
        j["fields"] = r.fields;
        out["requests"].push_back(std::move(j));
    }
    out["sent"] = nlohmann::ordered_json::array();
    for (const auto& s : core_->sent) {
        nlohmann::ordered_json j;
        j["connection"] = s.connection;
        j["fields"] = s.fields;
        out["sent"].push_back(std::move(j));
    }
    return out;
}

}  // namespace varnholt::sim
