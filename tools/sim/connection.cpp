/*
 * Plays the TWS side of one client connection. run() agrees on a version, starts writer(), then
 * splits incoming bytes into frames: START_API must come first, and later frames go to requests_.
 * Replies are queued in out_ and leave through writer(), the one coroutine that writes to the
 * socket. The coroutines share their state without locks by running on the core's strand, and each
 * holds a shared pointer so the connection outlives its removal from the core. close() can come
 * from any of them, so closed_ is checked again after waits.
 */
#include "connection.hpp"

#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/log.hpp"
#include "varnholt/sim/server_messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace varnholt::sim {

namespace asio = boost::asio;
namespace msg = ibkr::msg;
namespace wire = ibkr::wire;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Failures come back as an error code beside the result instead of an exception, so a client that
// leaves is an ordinary branch in each coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Keeps the connection alive while its market feeds the subscriptions.
asio::awaitable<void> pump(std::shared_ptr<Connection> self) { co_await self->requests().pump(); }

}  // namespace

// Adding the id to the common seed gives each connection its own sequence that is the same on
// every run: seed 100 gives connection 3 the seed 103.
Connection::Connection(std::shared_ptr<Gateway::Core> core, tcp::socket socket, int64_t id)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      id_(id),
      out_(core_->strand),
      written_(core_->strand),
      requests_(*this, core_->strand, core_->options.seed + static_cast<uint64_t>(id)) {}

// Runs once: closed_ is set first, so calls made while the rest is being torn down return at once.
// What the connection entered in the core is taken back only if it got that far, the client id
// from 0 up and the ready count when ready_ is set.
void Connection::close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    requests_.stop();
    out_.discard();
    written_.cancel();
    if (client_id_ >= 0) core_->live_client_ids.erase(client_id_);
    if (ready_) --core_->ready_connections;
    core_->connections.erase(id_);
}

void Connection::send(std::string frame) {
    // A silent gateway drops the frame here, before it is recorded or counted, so it is not sent
    // later when the silence ends.
    if (closed_ || core_->silent.load()) return;
    if (core_->options.record_sent) {
        // split_fields takes the payload alone, so the length header in front of it is skipped for
        // the record. The client still gets the whole frame.
        if (auto fields = wire::split_fields(std::string_view(frame).substr(wire::header_size))) {
            core_->record_sent(id_, std::vector<std::string>(fields->begin(), fields->end()));
        }
    }
    unsent_ += frame.size();
    out_.try_push(std::move(frame));
}

void Connection::send_raw(std::string bytes) {
    if (closed_ || core_->silent.load()) return;
    unsent_ += bytes.size();
    out_.try_push(std::move(bytes));
}

asio::awaitable<void> Connection::wait_unsent_below(std::size_t bytes) {
    auto self = shared_from_this();
    while (!closed_ && unsent_ >= bytes) {
        // The timer serves as a signal: it never expires by itself, and the writer wakes it by
        // cancelling after each write, as close() does. A wake only means that something changed,
        // so the loop tests again; with a limit of 1000 it goes on at 999.
        written_.expires_at(asio::steady_timer::time_point::max());
        co_await written_.async_wait(use_tuple);
    }
}

void Connection::send_error(int32_t id, const ErrorReply& e) {
    send(server::err_msg(version_, id, e.code, e.message, now_ms()));
}

void Connection::close_when_flushed() {
    close_when_flushed_ = true;
    // An empty write wakes the writer, which closes once it finds nothing more queued
    // (so what is sent meanwhile still goes out first).
    out_.try_push(std::string());
}

asio::awaitable<void> Connection::writer() {
    auto self = shared_from_this();
    std::vector<std::string> batch;
    std::string joined;
    while (!closed_) {
        batch.clear();
        const auto got = out_.try_pop_some(batch, async::Queue<std::string>::unbounded);
        if (got == async::TryReceive::closed) co_return;
        if (got == async::TryReceive::empty) {
            // Looked at only when the queue is empty, which is what lets everything queued before
            // the close go out first.
            if (close_when_flushed_) {
                close();
                co_return;
            }
            co_await out_.wait_ready();
            continue;
        }
        if (core_->write_mode.load() == WriteMode::per_frame) {
            for (const auto& bytes : batch) {
                // The empty entry from close_when_flushed() has done its work by waking this loop,
                // and there is nothing to write for it.
                if (bytes.empty()) continue;
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), use_tuple);
                (void)n;
                if (ec) {
                    close();
                    co_return;
                }
                // Capped at the count itself, so the unsigned value stops at 0 instead of wrapping
                // to a huge one that would hold up wait_unsent_below().
                unsent_ -= std::min(unsent_, bytes.size());
                written_.cancel();
            }
            continue;
        }
        // One buffer, so what was queued together leaves in one write (Asio hands a
        // gather write to the kernel 64 buffers at a time: a slice of 200 rows left
        // in four writes and cost the client four reads).
        joined.clear();
        for (const auto& bytes : batch) joined += bytes;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(joined), use_tuple);
        (void)n;
        if (ec) {
            close();
            co_return;
        }
        unsent_ -= std::min(unsent_, joined.size());
        written_.cancel();
    }
}

// Returns the version to speak, or nullopt after closing the socket itself, so the caller only has
// to stop.
asio::awaitable<std::optional<int32_t>> Connection::version_exchange(wire::Framer& framer) {
    const Script sc = core_->current_script();
    // "API\0", then the length-prefixed "v<min>..<max>[ options]"; the client sends
    // nothing more before the answer, but whatever follows goes to the framer.
    std::string bytes;
    wire::HandshakeParse hs;
    for (;;) {
        hs = wire::parse_handshake(bytes);
        if (hs.status != wire::ParseStatus::need_more) break;
        char chunk[512];
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            close();
            co_return std::nullopt;
        }
        bytes.append(chunk, n);
    }
    if (hs.status == wire::ParseStatus::bad) {
        close();
        co_return std::nullopt;
    }
    core_->record(id_, -1, recorded_handshake, {"API", std::string(hs.text)});
    const std::string rest = bytes.substr(hs.consumed);
    if (sc.close_during_handshake) {
        close();
        co_return std::nullopt;
    }
    if (sc.hang_in_handshake) {
        // Keep the socket open and silent until the client gives up.
        if (rest.empty()) {
            char byte = 0;
            co_await socket_.async_read_some(asio::buffer(&byte, 1), use_tuple);
        }
        close();
        co_return std::nullopt;
    }
    // A scripted version is used as it is, even outside the client's range. Otherwise the lower of
    // the two maxima counts: a client offering 100 to 180 against a maximum of 170 gets 170, and
    // one that needs at least 175 is closed below.
    const int32_t version = sc.server_version.value_or(std::min(hs.max_version, core_->options.max_version));
    if (!sc.server_version && version < hs.min_version) {
        close();
        co_return std::nullopt;
    }
    // One read may bring the first frame along with the handshake, and without this those bytes
    // would be lost.
    framer.feed(rest);
    co_return version;
}

bool Connection::start_api(wire::FieldReader& r) {
    auto start = msg::decode_start_api(r);
    if (!start) {
        log::target("varnholt_sim")->warn("START_API on connection {} not understood: {}", id_, r.error());
        close();
        return false;
    }
    client_id_ = start->client_id;
    const Script sc = core_->current_script();
    // An id is refused if the script lists it or a live connection holds it. It is entered only
    // after this test, and the refusal closes through the queue so that error 326 reaches the
    // client first.
    if (sc.client_ids_in_use.count(client_id_) || core_->live_client_ids.count(client_id_)) {
        send(server::err_msg(version_, -1, 326,
                             "Unable to connect as the client id is already in use. Retry with a unique client id.",
                             now_ms()));
        close_when_flushed();
        return false;
    }
    core_->live_client_ids.insert(client_id_);
    // The flag and the counter change together, because close() lowers the counter only when the
    // flag is set.
    ready_ = true;
    ++core_->ready_connections;
    log::target("varnholt_sim")
        ->info("Client connected (connection {}, client id {}, server version {})", id_, client_id_, version_);
    send(server::managed_accounts(core_->options.accounts));
    send(server::next_valid_id(1));
    send_error(-1, {2104, "Market data farm connection is OK:usfarm"});
    send_error(-1, {2106, "HMDS data farm connection is OK:ushmds"});
    send_error(-1, {2158, "Sec-def data farm connection is OK:secdefil"});
    // Started after the greeting is queued, so market data cannot come out ahead of the accounts
    // and the next valid id.
    asio::co_spawn(core_->strand, pump(shared_from_this()), asio::detached);
    return true;
}

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    wire::Framer framer;
    const auto version = co_await version_exchange(framer);
    if (!version) co_return;
    version_ = *version;
    // Started only once a version is agreed: the handshake sends nothing, and a failed one leaves
    // no writer behind. The version reply queued next is the first thing it sends.
    asio::co_spawn(core_->strand, writer(), asio::detached);
    send(server::server_version(version_, fmt::format("{:%Y%m%d %H:%M:%S} UTC", fmt::gmtime(std::time(nullptr)))));

    for (;;) {
        for (;;) {
            auto fr = framer.next();
            if (fr.status == wire::ParseStatus::need_more) break;
            if (fr.status == wire::ParseStatus::bad) {
                close();
                co_return;
            }
            auto split = wire::split_fields(fr.payload);
            if (!split) continue;
            // Copied into strings because the record is kept after the framer's buffer has been
            // reused for later bytes.
            std::vector<std::string> fields(split->begin(), split->end());
            wire::FieldReader r(fr.payload);
            const int32_t msg_id = r.i32("msgId");  // 0 when it is no number
            // Recorded once handled, so a test that sees the record sees its effects.
            if (!ready_) {
                if (msg_id != msg::out::start_api) continue;  // nothing else before START_API
                const bool started = start_api(r);
                core_->record(id_, client_id_, msg_id, std::move(fields));
                if (!started) {
                    // Without this, close() would erase the id from the live set while the other
                    // connection still uses it. The writer goes on after this return, sends the
                    // refusal and closes.
                    client_id_ = -1;  // in use by another connection: not ours to release
                    co_return;
                }
                continue;
            }
            requests_.handle(msg_id, r);
            core_->record(id_, client_id_, msg_id, std::move(fields));
        }
        // Handling a frame may have closed the connection, so this is checked before another read
        // is started on the socket.
        if (closed_) co_return;
        // The socket reads straight into the framer's own buffer, and commit() then tells it how
        // many bytes really arrived. A partial frame stays there until the rest comes.
        auto space = framer.prepare();
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
        if (ec) {
            if (ready_) {
                log::target("varnholt_sim")->info("Client disconnected (connection {}, client id {})", id_, client_id_);
            }
            close();
            co_return;
        }
        framer.commit(n);
    }
}

}  // namespace varnholt::sim
