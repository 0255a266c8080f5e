#pragma once
// One client connection of the simulated gateway: the socket, the handshake (version
// range, server version, START_API with the client-id check) and the ordered output.
// Request frames after the handshake go to the connection's Requests. Strand only.
#include "gateway_core.hpp"
#include "requests.hpp"

#include "varnholt/async/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnholt::sim {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Gateway::Core> core, boost::asio::ip::tcp::socket socket, int64_t id);

    // The handshake, then every request until the peer or the gateway ends the connection.
    boost::asio::awaitable<void> run();

    // A whole frame, recorded when the options ask for it; dropped once closed or silent.
    void send(std::string frame);
    // Bytes as they are (tests' malformed frames); never recorded.
    void send_raw(std::string bytes);
    // ERR_MSG in the layout of the negotiated version.
    void send_error(int32_t id, const ErrorReply& e);
    // Bytes queued and not yet written to the socket; a replay waits while there are
    // many, so the program's reading paces it.
    [[nodiscard]] std::size_t unsent_bytes() const noexcept { return unsent_; }
    boost::asio::awaitable<void> wait_unsent_below(std::size_t bytes);
    // Ends the connection once everything queued is written.
    void close_when_flushed();
    void close();

    [[nodiscard]] int64_t id() const noexcept { return id_; }
    [[nodiscard]] int32_t version() const noexcept { return version_; }
    [[nodiscard]] bool ready() const noexcept { return ready_; }
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] Gateway::Core& core() const noexcept { return *core_; }
    Requests& requests() noexcept { return requests_; }

private:
    // Negotiated server version, or nullopt when the connection is to end (already closed).
    boost::asio::awaitable<std::optional<int32_t>> version_exchange(ibkr::wire::Framer& framer);
    // START_API (read from `r`, after its message id): the client id, or 326 and the
    // close when it is in use. False when the connection is to end.
    bool start_api(ibkr::wire::FieldReader& r);
    boost::asio::awaitable<void> writer();

    std::shared_ptr<Gateway::Core> core_;
    boost::asio::ip::tcp::socket socket_;
    int64_t id_;
    int32_t client_id_ = -1;
    int32_t version_ = 0;
    bool ready_ = false;
    bool closed_ = false;
    bool close_when_flushed_ = false;
    // Frames and raw bytes in order, written by writer() in batches; discarded on close().
    async::Queue<std::string> out_;
    std::size_t unsent_ = 0;
    boost::asio::steady_timer written_;  // cancelled after each write: wakes wait_unsent_below
    Requests requests_;
};

}  // namespace varnholt::sim
