#include "varnholt/luld/feed.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/luld/url.hpp"
#include "varnholt/net/socket.hpp"

namespace varnholt::luld {

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Connection = std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;

struct OpenOutcome {
    Connection connection;  // monostate when the attempt failed
    std::string error;
};

// What the reader hands the dispatcher: a text message, or how reading ended.
struct ReadEnd {
    error_code ec;
};
using ReadItem = std::variant<std::string, ReadEnd>;

// Messages waiting between the reader and the dispatcher. The reader waits when
// it is full, so nothing is dropped; the socket buffers the rest.
constexpr std::size_t read_queue_capacity = 256;

enum class Ending { stopped, ended, aborted };

// What every connection of one run of the feed shares.
struct Subscriber {
    std::string symbol;
    std::string subscribe;  // the subscribe message for `symbol`
    FeedHandlers handlers;
    spdlog::logger& log;
    // The band faults already logged in this run: one WARN per kind, not one per message.
    mutable std::uint32_t warned_faults = 0;
};

// A band that cannot be true is dropped, and said once per kind in a run of the feed.
void drop_band(const Band& band, BandFault fault, const Subscriber& subscriber) {
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(fault);
    if ((subscriber.warned_faults & bit) != 0) {
        return;
    }
    subscriber.warned_faults |= bit;
    switch (fault) {
        case BandFault::no_symbol:
            subscriber.log.warn("LULD band without symbol dropped");
            break;
        case BandFault::other_symbol:
            subscriber.log.warn("LULD band for another symbol dropped ({}, subscribed to {})", band.symbol,
                                subscriber.symbol);
            break;
        case BandFault::limits_not_positive:
            subscriber.log.warn("LULD band without two positive limits dropped (limit_up {}, limit_down {})",
                                band.limit_up, band.limit_down);
            break;
        case BandFault::limits_crossed:
            subscriber.log.warn("LULD band with limit_down not below limit_up dropped (limit_up {}, limit_down {})",
                                band.limit_up, band.limit_down);
            break;
        case BandFault::none:
            break;
    }
}

bool stop_raised(const async::WatchReceiver<bool>& stop) { return stop.is_closed() || stop.borrow(); }

asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

template <class Ws>
void configure(Ws& ws, const FeedTiming& timing) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timing.handshake_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // A plain opening handshake: Beast would otherwise add its own User-Agent.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws.text(true);
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

asio::awaitable<OpenOutcome> open_connection(const FeedUrl& url, ssl::context* tls, const FeedTiming& timing) {
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (resolve_ec) {
        co_return OpenOutcome{{}, resolve_ec.message()};
    }
    if (tls == nullptr) {
        auto ws = std::make_unique<PlainWs>(ex);
        const auto connect_ec = co_await net::connect(beast::get_lowest_layer(*ws).socket(), endpoints);
        if (connect_ec) {
            co_return OpenOutcome{{}, connect_ec.message()};
        }
        configure(*ws, timing);
        auto [handshake_ec] = co_await ws->async_handshake(url.host_header, url.target, use_tuple);
        if (handshake_ec) {
            co_return OpenOutcome{{}, handshake_ec.message()};
        }
        co_return OpenOutcome{std::move(ws), {}};
    }
    auto ws = std::make_unique<TlsWs>(ex, *tls);
    auto& tcp = beast::get_lowest_layer(*ws);
    const auto connect_ec = co_await net::connect(tcp.socket(), endpoints);
    if (connect_ec) {
        co_return OpenOutcome{{}, connect_ec.message()};
    }
    auto& tls_stream = ws->next_layer();
    // SNI carries host names only, never address literals.
    if (!is_ip_literal(url.host) && SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()) != 1) {
        co_return OpenOutcome{{}, "cannot set the TLS server name"};
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
    tcp.expires_after(timing.handshake_timeout);
    auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
        co_return OpenOutcome{{}, tls_ec.message()};
    }
    // From here on the WebSocket layer keeps its own time limits.
    tcp.expires_never();
    configure(*ws, timing);
    auto [handshake_ec] = co_await ws->async_handshake(url.host_header, url.target, use_tuple);
    if (handshake_ec) {
        co_return OpenOutcome{{}, handshake_ec.message()};
    }
    co_return OpenOutcome{std::move(ws), {}};
}

// The only reader of the connection (task strand). It never races its read
// against anything, so a message is never lost half-read; the stop signal is
// watched by the dispatcher instead.
template <class Ws>
asio::awaitable<void> read_messages(Ws& ws, async::Sender<ReadItem> out) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            co_await out.send(ReadEnd{ec});
            co_return;
        }
        // Binary messages are not part of the feed; control frames never show up here.
        if (ws.got_text() && !co_await out.send(beast::buffers_to_string(buffer.data()))) {
            co_return;
        }
        buffer.consume(size);
    }
}

bool is_end_of_stream(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Handles what the reader passes on and watches the stop signal (task strand).
// Both waits below consume nothing, so losing the race costs nothing.
template <class Ws>
asio::awaitable<Ending> dispatch_messages(Ws& ws, async::Receiver<ReadItem> in, async::WatchReceiver<bool>& stop,
                                          const Subscriber& subscriber) {
    const std::string pong = pong_message();
    for (;;) {
        ReadItem item;
        const auto state = in.try_receive(item);
        if (state == async::TryReceive::item) {
            if (const auto* text = std::get_if<std::string>(&item)) {
                if (subscriber.handlers.message) subscriber.handlers.message(*text);
                auto message = parse_feed_message(*text);
                if (message.kind == MessageKind::band) {
                    if (const auto fault = band_fault(message.band, subscriber.symbol); fault == BandFault::none) {
                        subscriber.handlers.band(message.band);
                    } else {
                        drop_band(message.band, fault, subscriber);
                    }
                } else if (message.kind == MessageKind::ping) {
                    // Its outcome does not matter: a broken connection shows up in the reader.
                    co_await ws.async_write(asio::buffer(pong), use_tuple);
                }
                continue;
            }
            const auto& ec = std::get<ReadEnd>(item).ec;
            if (ec == asio::error::operation_aborted) {
                co_return Ending::aborted;
            }
            if (!is_end_of_stream(ec)) {
                subscriber.log.error("LULD WS error: {}", ec.message());
            }
            co_return Ending::ended;
        }
        if (state == async::TryReceive::closed) {
            co_return Ending::ended;
        }
        stop.poll_changed();
        if (stop_raised(stop)) {
            // A close frame without code or reason. The reader sees the
            // service's answer and ends; closing `in` releases it if it waits to hand over.
            co_await ws.async_close(websocket::close_reason{}, use_tuple);
            in.close();
            co_return Ending::stopped;
        }
        co_await (in.wait_ready() || stop.wait_ready());
    }
}

template <class Ws>
asio::awaitable<Ending> serve(Ws& ws, async::WatchReceiver<bool>& stop, const Subscriber& subscriber) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_channel<ReadItem>(ex, read_queue_capacity);
    // Both run on the task's strand; the group ends once the reader has let go of `ws`.
    co_return co_await (read_messages(ws, std::move(tx)) && dispatch_messages(ws, std::move(rx), stop, subscriber));
}

asio::awaitable<std::optional<Ending>> run_connection(std::monostate, async::WatchReceiver<bool>&, const Subscriber&) {
    co_return std::nullopt;
}

// Subscribes, then serves the connection. nullopt: the subscribe message could
// not be sent and the caller tries again at once.
template <class Ws>
asio::awaitable<std::optional<Ending>> run_connection(std::unique_ptr<Ws>& ws, async::WatchReceiver<bool>& stop,
                                                     const Subscriber& subscriber) {
    auto [send_ec, sent] = co_await ws->async_write(asio::buffer(subscriber.subscribe), use_tuple);
    if (send_ec) {
        if (send_ec != asio::error::operation_aborted) {
            subscriber.log.warn("LULD WS subscribe send failed: {}", send_ec.message());
        }
        co_return std::nullopt;
    }
    subscriber.handlers.connection(true);
    subscriber.log.info("LULD WS connected, subscribed to {}", subscriber.symbol);
    // Connected: the subscription is sent; served until the service ends the
    // connection, reading fails or the stop signal is raised.
    co_return co_await serve(*ws, stop, subscriber);
}

}  // namespace

asio::awaitable<void> run_feed(std::string url, std::string symbol, async::WatchReceiver<bool> stop,
                               FeedHandlers handlers, spdlog::logger& log, FeedTiming timing) {
    const auto ex = co_await asio::this_coro::executor;
    const auto parsed = parse_feed_url(url);
    std::optional<ssl::context> tls;
    std::string setup_error = parsed ? std::string{} : parsed.error();
    if (parsed && parsed->tls) {
        // The system's trusted roots and the host-name check; there is no way around either.
        tls.emplace(ssl::context::tls_client);
        error_code ec;
        tls->set_default_verify_paths(ec);
        if (!ec) {
            tls->set_verify_mode(ssl::verify_peer, ec);
        }
        if (ec) {
            setup_error = "TLS setup failed: " + ec.message();
        }
    }
    const std::string subscribe = subscribe_message(symbol);
    const Subscriber subscriber{std::move(symbol), subscribe, std::move(handlers), log};

    for (;;) {
        // Connecting: one attempt (resolve, TCP, TLS, WebSocket handshake),
        // given up as soon as the stop signal changes.
        OpenOutcome opened;
        if (setup_error.empty()) {
            auto raced = co_await (open_connection(*parsed, tls ? &*tls : nullptr, timing) || stop.wait_ready());
            if (raced.index() == 1 || co_await cancelled()) {
                co_return;
            }
            opened = std::move(std::get<0>(raced));
        } else {
            opened.error = setup_error;
        }

        bool retry_at_once = false;
        if (opened.connection.index() == 0) {
            log.warn("LULD WS connect failed ({}): {}", url, opened.error);
        } else {
            const auto ending = co_await std::visit(
                [&](auto& ws) { return run_connection(ws, stop, subscriber); }, opened.connection);
            if (co_await cancelled() || ending == Ending::aborted) {
                co_return;
            }
            if (!ending) {
                retry_at_once = true;
            } else {
                // Disconnected after having been connected: the user hears of it,
                // then the feed ends if it was stopped, else waits to try again.
                subscriber.handlers.connection(false);
                if (stop_raised(stop)) {
                    co_return;
                }
                log.info("LULD WS disconnected, reconnecting in 5s...");
            }
        }
        opened.connection = std::monostate{};
        if (retry_at_once) {
            continue;
        }

        // Waiting between attempts (the reconnect delay), ended early by the stop signal.
        asio::steady_timer delay(ex, timing.reconnect_delay);
        auto waited = co_await (delay.async_wait(use_tuple) || stop.wait_ready());
        if (waited.index() == 1 || co_await cancelled()) {
            co_return;
        }
    }
}

}  // namespace varnholt::luld
