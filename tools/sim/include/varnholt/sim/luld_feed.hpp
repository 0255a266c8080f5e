#pragma once
// varnholt-sim's LULD band feed: a WebSocket service on loopback that speaks the
// band feed protocol. A client sends {"action":"subscribe","symbol":S}; the feed
// then sends {"type":"Luld","data":{...}} bands for S around the symbol's
// reference price, and {"type":"Ping"} now and then (answers are recorded).
// Only the configured path is upgraded; anything else gets 404.
//
// Tests script it: close or drop every connection, send any text, refuse
// upgrades, stop listening and listen again on the same port, read back every
// message received. Optional TLS with a certificate chain and key from files.
//
// Thread-safe: every public method may be called from any thread; each
// connection runs on its own strand of the executor given at construction.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace varnholt::sim {

struct LuldTlsFiles {
    std::string certificate_chain;  // PEM file: server certificate first
    std::string private_key;        // PEM file
};

struct LuldFeedOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 30402;  // 0 = any free port (tests)
    std::string path = "/api/ws/luld";
    // Pause between two bands for a subscribed symbol; zero sends a band only on subscribe.
    std::chrono::milliseconds band_interval{std::chrono::seconds(2)};
    // Pause between two pings; zero sends none.
    std::chrono::milliseconds ping_interval{std::chrono::seconds(15)};
    uint64_t seed = 1;
    std::optional<LuldTlsFiles> tls;
    // False when a recording is replayed: no band of its own on subscribe or later,
    // only what replay_text() hands in.
    bool synthetic = true;
};

// One text message received from a client (connection numbers count from 1).
struct LuldReceived {
    int64_t connection = 0;
    std::string text;
};

class LuldFeed {
public:
    // Binds at once (throws std::system_error when the port is taken or the TLS files are unusable).
    LuldFeed(boost::asio::any_io_executor ex, LuldFeedOptions options);
    ~LuldFeed();
    LuldFeed(const LuldFeed&) = delete;
    LuldFeed& operator=(const LuldFeed&) = delete;

    [[nodiscard]] uint16_t port() const;
    // The ws:// or wss:// URL of the feed on the bound address (or `host` instead of it).
    [[nodiscard]] std::string url(const std::string& host = {}) const;

    void start();
    void stop();  // closes the listener and drops every connection
    // Drops every connection, stops listening, then binds the same port again and accepts.
    void restart();

    // Answer upgrade requests with 503 instead of accepting them.
    void set_refuse_upgrades(bool refuse);

    void send_text(std::string text);  // to every open connection
    // A recorded message: to every open connection; a band is also kept, and a
    // connection that subscribes later gets the latest one at once.
    void replay_text(std::string text);
    void send_band(const std::string& symbol, double limit_up, double limit_down,
                   std::optional<std::string> indicator);
    void send_ping();
    void close_connections();  // WebSocket close frame (normal closure) to every connection
    void drop_connections();   // TCP connection closed without a close frame

    [[nodiscard]] std::vector<LuldReceived> received() const;
    [[nodiscard]] std::size_t open_connections() const;
    [[nodiscard]] std::size_t accepted_connections() const;  // upgrades accepted so far
    [[nodiscard]] std::size_t close_frames_received() const;  // client-initiated closing handshakes

    // Waits (bounded) until `pred` holds; re-checked whenever the feed's state changes.
    bool wait_until(const std::function<bool(const LuldFeed&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace varnholt::sim
