#pragma once
// What the gateway's connections share: the listener, the options, the script, the
// records read back by tests and the set of connections. Private to the simulator.
#include "varnholt/sim/gateway.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace varnholt::sim {

class Connection;

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Gateway::Core : std::enable_shared_from_this<Gateway::Core> {
    Core(boost::asio::any_io_executor ex, GatewayOptions o);

    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::ip::tcp::acceptor acceptor;
    const GatewayOptions options;

    // Any thread: the script and the records.
    mutable std::mutex mutex;
    Script script;
    std::vector<RecordedRequest> requests;
    std::vector<SentFrame> sent;
    std::atomic<std::size_t> ready_connections{0};
    std::atomic<bool> silent{false};
    std::atomic<WriteMode> write_mode;

    // Strand only.
    std::map<int64_t, std::weak_ptr<Connection>> connections;
    std::set<int32_t> live_client_ids;
    int64_t next_connection = 1;
    bool stopped = false;

    Script current_script() const;
    // `fields` of one request as received (fields[0] is its message id, unless it is the handshake).
    void record(int64_t connection, int32_t client_id, int32_t msg_id, std::vector<std::string> fields);
    void record_sent(int64_t connection, std::vector<std::string> fields);

    boost::asio::awaitable<void> accept_loop();
    // Strand only: `f(Connection&)` for every connection past its handshake and still open.
    template <class F>
    void for_each_ready(F f) const;
};

}  // namespace varnholt::sim
