#include "varnholt_gui/luld.hpp"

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

#include "luld_url.hpp"
#include "varnholt/async/channel.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/log.hpp"
#include "varnholt/net/socket.hpp"
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/luld_message.hpp"

namespace varnholt::gui {

namespace {

namespace asio = boost::asio;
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

bool stop_raised(const async::WatchReceiver<bool>& stop) { return stop.is_closed() || stop.borrow(); }

asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

template <class Payload>
void emit(const AppHandle& app, const char* event, const Payload& payload) {
    // A failed emission is the page's loss, never the feed's.
    try {
        app->emit(event, to_text(payload));
    } catch (...) {
    }
}

template <class Ws>
void configure(Ws& ws, const LuldTiming& timing) {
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

asio::awaitable<OpenOutcome> open_connection(const luld::FeedUrl& url, ssl::context* tls,
                                             const LuldTiming& timing) {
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
                                          const AppHandle& app, const std::string& symbol,
                                          const LuldMessageTap& on_message) {
    const std::string pong = luld::pong_message();
    for (;;) {
        ReadItem item;
        const auto state = in.try_receive(item);
        if (state == async::TryReceive::item) {
            if (const auto* text = std::get_if<std::string>(&item)) {
                if (on_message) on_message(*text);
                auto message = luld::parse_feed_message(*text);
                if (message.kind == luld::MessageKind::band) {
                    if (luld::is_band_for(message.band, symbol)) {
                        emit(app, events::luld_update, message.band);
                    }
                } else if (message.kind == luld::MessageKind::ping) {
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
                log::gui().error("LULD WS error: {}", ec.message());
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
asio::awaitable<Ending> serve(Ws& ws, async::WatchReceiver<bool>& stop, const AppHandle& app,
                              const std::string& symbol, const LuldMessageTap& on_message) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_channel<ReadItem>(ex, read_queue_capacity);
    // Both run on the task's strand; the group ends once the reader has let go of `ws`.
    co_return co_await (read_messages(ws, std::move(tx)) && dispatch_messages(ws, std::move(rx), stop, app, symbol, on_message));
}

asio::awaitable<std::optional<Ending>> run_connection(std::monostate, const std::string&, const std::string&,
                                                     async::WatchReceiver<bool>&, const AppHandle&,
                                                     const LuldMessageTap&) {
    co_return std::nullopt;
}

// Subscribes, then serves the connection. nullopt: the subscribe message could
// not be sent and the caller tries again at once.
template <class Ws>
asio::awaitable<std::optional<Ending>> run_connection(std::unique_ptr<Ws>& ws, const std::string& subscribe,
                                                     const std::string& symbol, async::WatchReceiver<bool>& stop,
                                                     const AppHandle& app, const LuldMessageTap& on_message) {
    auto [send_ec, sent] = co_await ws->async_write(asio::buffer(subscribe), use_tuple);
    if (send_ec) {
        if (send_ec != asio::error::operation_aborted) {
            log::gui().warn("LULD WS subscribe send failed: {}", send_ec.message());
        }
        co_return std::nullopt;
    }
    emit(app, events::luld_connection_status, LuldConnectionStatusPayload{true});
    log::gui().info("LULD WS connected, subscribed to {}", symbol);
    // Connected: the subscription is sent; served until the service ends the
    // connection, reading fails or the stop signal is raised.
    co_return co_await serve(*ws, stop, app, symbol, on_message);
}

}  // namespace

asio::awaitable<void> luld_background(AppHandle app, std::string url, std::string symbol,
                                      async::WatchReceiver<bool> stop, LuldTiming timing, LuldMessageTap on_message) {
    const auto ex = co_await asio::this_coro::executor;
    const auto parsed = luld::parse_feed_url(url);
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
    const std::string subscribe = luld::subscribe_message(symbol);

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
            log::gui().warn("LULD WS connect failed ({}): {}", url, opened.error);
        } else {
            const auto ending = co_await std::visit(
                [&](auto& ws) { return run_connection(ws, subscribe, symbol, stop, app, on_message); }, opened.connection);
            if (co_await cancelled() || ending == Ending::aborted) {
                co_return;
            }
            if (!ending) {
                retry_at_once = true;
            } else {
                // Disconnected after having been connected: the page hears of it,
                // then the task ends if it was stopped, else waits to try again.
                emit(app, events::luld_connection_status, LuldConnectionStatusPayload{false});
                if (stop_raised(stop)) {
                    co_return;
                }
                log::gui().info("LULD WS disconnected, reconnecting in 5s...");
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

namespace {

// The feed's messages also go to the recording; the task holds no strong reference to the state.
LuldMessageTap luld_recording_tap(const SharedState& state) {
    return [recording = std::weak_ptr<SessionRecording>(state->recording)](std::string_view text) {
        if (auto r = recording.lock()) r->luld_message(text);
    };
}

// The shell as the feed task sees it: every luld-connection-status it emits is
// also kept in the state (luld_connected); everything else passes through.
class FeedStatusRecorder final : public AppShell {
public:
    FeedStatusRecorder(AppHandle inner, const SharedState& state) : inner_(std::move(inner)), state_(state) {}

    void emit(std::string_view event, std::string json) override {
        keep_status(event, json);
        inner_->emit(event, std::move(json));
    }
    void emit_together(std::vector<std::pair<std::string_view, std::string>> events) override {
        for (const auto& [event, json] : events) keep_status(event, json);
        inner_->emit_together(std::move(events));
    }
    asio::awaitable<Result<void>> set_title(std::string label, std::string title) override {
        return inner_->set_title(std::move(label), std::move(title));
    }
    asio::awaitable<Result<void>> set_always_on_top(std::string label, bool enabled) override {
        return inner_->set_always_on_top(std::move(label), enabled);
    }
    asio::awaitable<Result<void>> close_window(std::string label) override {
        return inner_->close_window(std::move(label));
    }

private:
    void keep_status(std::string_view event, const std::string& json) const {
        if (event == events::luld_connection_status) {
            if (auto s = state_.lock()) {
                s->luld_connected.store(json == to_text(LuldConnectionStatusPayload{true}));
            }
        }
    }

    AppHandle inner_;
    std::weak_ptr<AppState> state_;  // the task must not keep the state alive
};

}  // namespace

asio::awaitable<void> start_luld_task(AppHandle app, SharedState state, std::string symbol) {
    auto [tx, rx] = async::make_watch<bool>(state->executor, false);
    {
        auto sender = co_await state->luld_shutdown_tx.lock();
        // Replacing an old sender drops it, which closes that task's signal.
        *sender = std::move(tx);
    }
    std::string url = state->config.luld_ws_url;
    // The state keeps whether the feed is up, for a page that loads while it runs.
    AppHandle feed_app(std::make_shared<FeedStatusRecorder>(std::move(app), state));
    auto handle = async::spawn(state->executor,
                               luld_background(std::move(feed_app), std::move(url), std::move(symbol), std::move(rx),
                                               LuldTiming{}, luld_recording_tap(state)));
    {
        auto task = co_await state->luld_task.lock();
        // An old handle is let go without cancelling its task.
        *task = std::move(handle);
    }
}

asio::awaitable<bool> stop_luld_task(SharedState state) {
    {
        auto sender = co_await state->luld_shutdown_tx.lock();
        if (sender->has_value()) {
            (*sender)->send(true);
            sender->reset();
        }
    }
    // Held until the task has ended; the task never takes this lock.
    auto task = co_await state->luld_task.lock();
    if (!task->has_value()) {
        co_return false;
    }
    const async::TaskHandle handle = std::move(**task);
    task->reset();
    handle.abort();
    co_await handle.join();
    state->luld_connected.store(false);
    co_return true;
}

}  // namespace varnholt::gui
