#include "varnholt/ibkr/client.hpp"

#include "varnholt/async/queue.hpp"
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/router.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/log.hpp"
#include "varnholt/net/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <tuple>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnholt::ibkr {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The receive low-water mark while the reader pauses to let frames gather: more
// than a pause's worth of any stream, so only the pause's end wakes the reader.
constexpr int gather_low_water = 1 << 20;

namespace {

// A clean close by the peer reads as "early eof": the text the connect fallback
// recognises as a refused client id.
std::string io_error_text(const error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

struct Address {
    std::string host;
    std::string port;
};

std::optional<Address> parse_address(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto p = wire::parse_int(port);
    if (host.empty() || !p || *p < 1 || *p > 65535) return std::nullopt;
    return Address{host, port};
}

// "15 s", "0.3 s".
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    explicit Impl(asio::any_io_executor ex)
        : strand(asio::make_strand(ex)), socket(strand), out_queue(strand), heartbeat(strand), gather(strand),
          close_deadline(strand), closed_signal(strand) {
        closed_signal.expires_at(asio::steady_timer::time_point::max());
    }

    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;           // strand only
    wire::Framer framer;          // reader only
    std::shared_ptr<Router> router;
    ConnectOptions options;

    // Frames for the writer, from any thread. Closed: nothing more is queued, the
    // writer flushes, then half-closes. Discarded: nothing more is written.
    async::Queue<std::string> out_queue;

    // strand only
    asio::steady_timer heartbeat;
    asio::steady_timer gather;  // the reader's pause between short reads
    asio::steady_timer close_deadline;
    asio::steady_timer closed_signal;  // never expires; cancelled when the socket closes
    bool socket_closed = false;
    std::chrono::steady_clock::time_point last_received;
    std::chrono::steady_clock::time_point last_probe;

    mutable std::mutex state_mutex;
    std::optional<std::string> reason;
    bool closed_by_us = false;

    std::atomic<int32_t> server_version{0};
    std::vector<std::string> accounts;  // set before the Client exists

    void make_router() {
        std::weak_ptr<Impl> weak = weak_from_this();
        router = std::make_shared<Router>(strand, [weak](std::string frame) {
            if (auto self = weak.lock()) self->enqueue(std::move(frame));
        });
        if (options.on_connection_notice) router->set_notice_handler(options.on_connection_notice);
    }

    // Any thread. Frames go out in the order they were queued.
    void enqueue(std::string frame) { out_queue.try_push(std::move(frame)); }

    bool set_reason(const std::string& why, bool by_us) {
        std::lock_guard lock(state_mutex);
        if (reason) return false;
        reason = why;
        closed_by_us = by_us;
        return true;
    }

    bool ending() const {
        std::lock_guard lock(state_mutex);
        return reason.has_value();
    }

    // Strand only. Best effort: a socket that refuses it only costs wake-ups.
    void set_receive_low_water(int bytes) {
        if (socket_closed) return;
        error_code ignored;
        socket.set_option(asio::socket_base::receive_low_watermark(bytes), ignored);
    }

    // Strand only.
    void close_socket() {
        if (socket_closed) return;
        socket_closed = true;
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        heartbeat.cancel();
        gather.cancel();
        close_deadline.cancel();
        closed_signal.cancel();
    }

    // Strand only. The connection broke (or a graceful close finished): the socket
    // closes now, whatever is still queued is dropped.
    void shutdown(const std::string& why, bool by_us) {
        const bool first = set_reason(why, by_us);
        out_queue.discard();
        close_socket();
        if (!first) return;
        if (router) router->close(why);
        if (!by_us) log::ibkr().warn("TWS connection ended: {}", why);
    }

    // Strand only. Streams end now; the cancels go out behind whatever is queued, then
    // our FIN; the socket closes when TWS closed its side or at the deadline.
    void close_gracefully(const std::string& why) {
        if (!set_reason(why, true)) return;
        if (router) router->cancel_all(why);  // queues the cancels before the queue closes
        out_queue.close();
        heartbeat.cancel();
        if (socket_closed) return;
        close_deadline.expires_after(options.close_timeout);
        close_deadline.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->close_socket();
        });
    }

    // Any thread.
    void close_async(std::string why) {
        asio::post(strand, [self = shared_from_this(), why = std::move(why)] { self->close_gracefully(why); });
    }

    // Strand only; `self` is a parameter so the frame owns it before the first resume.
    static asio::awaitable<void> wait_closed(std::shared_ptr<Impl> self) {
        if (self->socket_closed) co_return;
        auto [ec] = co_await self->closed_signal.async_wait(use_tuple);
        (void)ec;
    }

    // One complete frame during set-up (the reader takes over afterwards).
    asio::awaitable<Result<std::string>> read_frame() {
        for (;;) {
            auto f = framer.next();
            if (f.status == wire::ParseStatus::complete) co_return std::string(f.payload);
            if (f.status == wire::ParseStatus::bad) co_return make_error(fmt::format("TWS protocol error: {}", f.error));
            auto space = framer.prepare();
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (ec) co_return make_error(io_error_text(ec));
            framer.commit(n);
        }
    }

    asio::awaitable<Result<void>> write_bytes(std::string bytes) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        (void)n;
        if (ec) co_return make_error(io_error_text(ec));
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> set_up(tcp::resolver::results_type endpoints, std::string address,
                                         int32_t client_id) {
        if (const auto cec = co_await net::connect(socket, endpoints)) {
            co_return make_error(fmt::format("cannot connect to TWS at {}: {}", address, cec.message()));
        }

        // Version exchange: until the server answers, nothing else may be sent.
        constexpr auto rejecting = "The server may be rejecting connections from this host: {}";
        if (auto w = co_await write_bytes(wire::encode_handshake(wire::min_server_version, wire::max_server_version));
            !w) {
            co_return make_error(fmt::format(rejecting, w.error()));
        }
        int32_t version = 0;
        for (;;) {
            auto frame = co_await read_frame();
            if (!frame) co_return make_error(fmt::format(rejecting, frame.error()));
            auto fields = wire::split_fields(*frame);
            // Anything but the two-field version reply (news has been seen first) is skipped.
            if (!fields || fields->size() != 2) continue;
            auto v = wire::parse_int((*fields)[0]);
            if (!v) co_return make_error(fmt::format("TWS sent an invalid server version '{}'", (*fields)[0]));
            if (*v < 0) {
                co_return make_error(fmt::format("TWS asked to redirect the connection to {}, which is not supported",
                                                 (*fields)[1]));
            }
            if (*v < wire::min_server_version || *v > wire::max_server_version) {
                co_return make_error(fmt::format("unsupported server version {} (this client speaks {}..{})", *v,
                                                 wire::min_server_version, wire::max_server_version));
            }
            version = static_cast<int32_t>(*v);
            break;
        }
        server_version.store(version);
        router->set_server_version(version);

        if (auto w = co_await write_bytes(msg::encode_start_api(client_id)); !w) co_return make_error(w.error());

        // Ready once NEXT_VALID_ID arrives; 326 (client id in use) comes instead, then the close.
        for (;;) {
            auto frame = co_await read_frame();
            if (!frame) co_return make_error(frame.error());
            wire::FieldReader r(*frame);
            const int32_t id = r.i32("msgId");
            if (!r.ok()) continue;
            if (id == msg::in::next_valid_id) {
                const int32_t next = msg::decode_next_valid_id(r);
                if (r.ok()) router->set_next_request_id(next);
                co_return Result<void>{};
            }
            if (id == msg::in::managed_accts) {
                r.skip();
                std::string_view list = r.view("accounts");
                std::size_t start = 0;
                while (r.ok() && start <= list.size()) {
                    auto comma = list.find(',', start);
                    auto part = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
                    if (!part.empty()) accounts.emplace_back(part);
                    if (comma == std::string_view::npos) break;
                    start = comma + 1;
                }
                continue;
            }
            if (id == msg::in::err_msg) {
                auto e = msg::decode_err_msg(r, version);
                if (!r.ok()) continue;
                if (e.code == 326) co_return make_error(ErrorItem{e.code, e.message}.text());
                if (e.id == -1) {
                    log_connection_notice(e.code, e.message);
                    if (options.on_connection_notice) options.on_connection_notice(Notice{e.code, e.message});
                }
            }
        }
    }

    asio::awaitable<Result<void>> handshake(tcp::resolver::results_type endpoints, std::string address,
                                            int32_t client_id) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(strand);
        deadline.expires_after(options.handshake_timeout);
        auto outcome = co_await (set_up(std::move(endpoints), address, client_id) ||
                                 deadline.async_wait(asio::use_awaitable));
        Result<void> result = outcome.index() == 0 ? std::get<0>(std::move(outcome))
                                                   : Result<void>(make_error("timed out waiting for the TWS handshake"));
        if (!result) {
            error_code ignored;
            socket.close(ignored);
        }
        co_return result;
    }

    void start() {
        auto self = shared_from_this();
        auto report = [self](const char* what) {
            return [self, what](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log::ibkr().error("TWS {} failed: {}", what, ex.what());
                    self->shutdown(fmt::format("internal error in the {}: {}", what, ex.what()), false);
                } catch (...) {
                    self->shutdown(fmt::format("internal error in the {}", what), false);
                }
            };
        };
        asio::co_spawn(strand, read_loop(), report("reader"));
        asio::co_spawn(strand, write_loop(), report("writer"));
        asio::co_spawn(strand, heartbeat_loop(), report("heartbeat"));
    }

    // A TWS host that vanished without closing the socket sends nothing and reports no
    // error: an idle connection is probed with REQ_CURRENT_TIME, and one that stays
    // silent past no_data_timeout counts as lost.
    asio::awaitable<void> heartbeat_loop() {
        auto self = shared_from_this();
        last_received = std::chrono::steady_clock::now();
        last_probe = last_received;
        for (;;) {
            const auto probe_at = std::max(last_received, last_probe) + options.idle_probe_after;
            heartbeat.expires_at(std::min(probe_at, last_received + options.no_data_timeout));
            auto [ec] = co_await heartbeat.async_wait(use_tuple);
            if (ec || socket_closed || ending()) co_return;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_received >= options.no_data_timeout) {
                shutdown(fmt::format("no data from TWS for {}", seconds_text(options.no_data_timeout)), false);
                co_return;
            }
            if (now >= std::max(last_received, last_probe) + options.idle_probe_after) {
                last_probe = now;
                enqueue(msg::encode_req_current_time());
            }
        }
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        std::vector<std::string_view> frames;
        // When the last two reads completed; whether the last one left the buffer room.
        std::chrono::steady_clock::time_point previous_read{};
        std::chrono::steady_clock::time_point read_before{};
        bool previous_read_short = false;
        for (;;) {
            frames.clear();
            for (;;) {
                auto f = framer.next();
                if (f.status == wire::ParseStatus::need_more) break;
                if (f.status == wire::ParseStatus::bad) {
                    if (options.tap && !frames.empty()) options.tap->received(frames);
                    router->dispatch_all(frames);
                    shutdown(fmt::format("TWS protocol error: {}", f.error), false);
                    co_return;
                }
                frames.push_back(f.payload);
            }
            if (options.tap && !frames.empty()) options.tap->received(frames);
            router->dispatch_all(frames);
            // A peer that writes frame by frame would otherwise cost a read, and a
            // wake-up of every consumer, per frame: while reads come back short and
            // close together, let the bytes gather briefly (far below the page's
            // 100 ms refresh) before reading again. Reads further apart (a peer that
            // writes in batches, a quiet stream) are never delayed.
            const bool dense = previous_read - read_before < 2 * options.read_gather;
            if (previous_read_short && dense && options.read_gather.count() > 0) {
                const auto gather_until = previous_read + options.read_gather;
                if (std::chrono::steady_clock::now() < gather_until) {
                    // Meanwhile the kernel would wake the reactor for every segment that
                    // arrives (edge-triggered, with no read pending): a high receive
                    // low-water mark keeps it asleep until the pause ends.
                    set_receive_low_water(gather_low_water);
                    gather.expires_at(gather_until);
                    auto [ec] = co_await gather.async_wait(use_tuple);
                    (void)ec;  // cancelled when the socket closes: the read below then fails
                    set_receive_low_water(1);
                }
            }
            auto space = framer.prepare();
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (ec) {
                shutdown(ec == asio::error::eof ? std::string("TWS closed the connection")
                                                : fmt::format("reading from TWS failed: {}", ec.message()),
                         false);
                co_return;
            }
            last_received = std::chrono::steady_clock::now();
            read_before = previous_read;
            previous_read = last_received;
            previous_read_short = n < space.size();
            framer.commit(n);
        }
    }

    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        std::vector<std::string> frames;
        std::string batch;
        for (;;) {
            frames.clear();
            if (!co_await out_queue.pop_some(frames, async::Queue<std::string>::unbounded)) {
                // Closed and everything queued is written: our FIN follows it, and TWS
                // answers with its own close, which the reader sees as the end. Discarded:
                // the socket is already closed.
                if (!socket_closed) {
                    error_code ignored;
                    socket.shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }
            batch.clear();
            for (auto& f : frames) {
                if (options.tap && f.size() > wire::header_size) {
                    options.tap->sent(std::string_view(f).substr(wire::header_size));
                }
                batch += f;
            }
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
            (void)n;
            if (ec) {
                shutdown(fmt::format("writing to TWS failed: {}", io_error_text(ec)), false);
                co_return;
            }
        }
    }
};

Client::Client(Private, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    if (impl_) impl_->close_async("closed by the client");
}

asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(asio::any_io_executor ex, std::string address,
                                                                 int32_t client_id, ConnectOptions options) {
    // Straight-line on purpose: GCC 12 mis-destroys coroutine temporaries around
    // co_return inside try blocks, so failures are carried in `failure` instead.
    std::string failure;
    auto parsed = parse_address(address);
    if (!parsed) failure = fmt::format("invalid TWS address '{}': expected host:port", address);
    auto impl = std::make_shared<Impl>(ex);
    impl->options = std::move(options);
    impl->make_router();

    tcp::resolver::results_type endpoints;
    if (failure.empty()) {
        tcp::resolver resolver(ex);
        auto resolved = co_await resolver.async_resolve(parsed->host, parsed->port, use_tuple);
        if (std::get<0>(resolved)) {
            failure = fmt::format("cannot resolve TWS host '{}': {}", parsed->host, std::get<0>(resolved).message());
        } else {
            endpoints = std::move(std::get<1>(resolved));
        }
    }
    if (failure.empty()) {
        auto op = asio::co_spawn(impl->strand, impl->handshake(std::move(endpoints), address, client_id),
                                 asio::use_awaitable);
        Result<void> result = co_await std::move(op);
        if (!result) failure = result.error();
    }
    if (!failure.empty()) {
        impl->router->close(failure);
        Result<std::shared_ptr<Client>> out{make_error(failure)};
        co_return out;
    }
    if (impl->options.tap) impl->options.tap->connected(address, impl->server_version.load());
    impl->start();
    Result<std::shared_ptr<Client>> out{std::make_shared<Client>(Private{}, std::move(impl))};
    co_return out;
}

asio::awaitable<Result<Subscription<DepthItem>>> Client::req_market_depth(const Contract& contract, int32_t rows,
                                                                          bool smart_depth) {
    co_return impl_->router->open_depth(contract, rows, smart_depth);
}

asio::awaitable<Result<Subscription<TradeItem>>> Client::req_tick_by_tick(const Contract& contract,
                                                                          std::string tick_type,
                                                                          int32_t number_of_ticks, bool ignore_size) {
    co_return impl_->router->open_tick_by_tick(contract, std::move(tick_type), number_of_ticks, ignore_size);
}

asio::awaitable<Result<Subscription<MarketDataItem>>> Client::req_market_data(const Contract& contract,
                                                                              std::string generic_ticks, bool snapshot,
                                                                              bool regulatory_snapshot) {
    co_return impl_->router->open_market_data(contract, std::move(generic_ticks), snapshot, regulatory_snapshot);
}

asio::awaitable<Result<std::vector<ContractDetails>>> Client::req_contract_details(const Contract& contract) {
    auto sub = impl_->router->open_contract_details(contract);
    if (!sub) co_return make_error(sub.error());
    std::vector<ContractDetails> list;
    for (;;) {
        auto event = co_await sub->next();
        if (!event) {
            co_return make_error(fmt::format("TWS connection ended before the contract details were complete: {}",
                                             disconnect_reason().value_or("closed")));
        }
        if (auto* d = std::get_if<ContractDetails>(&*event)) {
            list.push_back(std::move(*d));
        } else if (auto* e = std::get_if<ErrorItem>(&*event)) {
            co_return make_error(e->text());
        } else {
            co_return list;
        }
    }
}

int32_t Client::server_version() const noexcept { return impl_->server_version.load(); }

std::vector<std::string> Client::managed_accounts() const { return impl_->accounts; }

std::optional<std::string> Client::disconnect_reason() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->reason;
}

void Client::close() { impl_->close_async("closed by the client"); }

asio::awaitable<void> Client::wait_closed() {
    co_await asio::co_spawn(impl_->strand, Impl::wait_closed(impl_), asio::use_awaitable);
}

}  // namespace varnholt::ibkr
