// A scriptable varnholt-sim for end-to-end fault tests and the end-to-end
// benchmark: the simulated gateway and LULD feed on free loopback ports,
// driven by one command per line on stdin, answering one JSON line per
// command on stdout. Nothing here is part of the product.
//
//   varnholt_sim_driver [DEPTH_RATE [TRADE_RATE]]   the sim's own stream (default none)
//
//   {"ready":true,"port":P,"luld_port":Q}            printed once at start
//   ids-in-use ID...      client ids answered with 326 (none: clear)
//   hang 0|1              never answer the handshake's version range
//   handshake-close 0|1   close every new connection during the handshake
//   depth-refuse CODE TEXT   answer later depth requests with this error only (0: serve again)
//   trades-refuse CODE TEXT  the same for tick-by-tick requests
//   code CODE TEXT        a connection-level message (id -1), e.g. 1100, 2103
//   halt 0|1              a 0/0 tick-by-tick trade with (1) or without (0) pastLimit
//   halted-tick VALUE     market data's halted tick (49): -1, 0, 1 general, 2 LULD pause
//   trade PRICE SIZE      one tick-by-tick trade at PRICE of SIZE shares (venue ARCA)
//   drop                  close every gateway connection (TCP close)
//   silent 0|1            send nothing more on any connection, sockets stay open
//   raw HEX               bytes written as they are to every connection
//   status                {"connections":N,"depth_requests":N,"luld_connections":N}
//   luld-restart          drop every feed connection, stop listening, listen again
//   luld-text TEXT        one text message to every feed connection
//   luld-band SYM UP DOWN one band to every feed connection
//   pace ROWS TRADES SECONDS
//                         depth rows and trades per second, written in 10 ms
//                         slices; answers when done with every slice's wall
//                         time (ms since the epoch) and running totals
//   write-mode batched|per-frame
//                         what is queued goes in one TCP write (default), or
//                         each frame in a write of its own
//   burst ROWS            that many depth rows at once
//   quit
//
// The main thread reads commands; gateway and feed work runs on the io thread.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "varnholt/log.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/sim/gateway.hpp"
#include "varnholt/sim/luld_feed.hpp"

namespace {

double wall_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void answer(const nlohmann::json& j) {
    std::cout << j.dump() << std::endl;
}

// Writes `rows` depth rows and `trades` trades per second for `seconds`, in
// 10 ms slices; each slice's amount is what keeps the running total on rate.
nlohmann::json pace(varnholt::sim::Gateway& gateway, double rows, double trades, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto slice = std::chrono::milliseconds(10);
    std::size_t sent_rows = 0;
    std::size_t sent_trades = 0;
    nlohmann::json slices = nlohmann::json::array();
    for (auto next = start;; next += slice) {
        std::this_thread::sleep_until(next);
        const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
        const double until = elapsed < seconds ? elapsed : seconds;
        const auto want_rows = static_cast<std::size_t>(rows * until);
        const auto want_trades = static_cast<std::size_t>(trades * until);
        if (want_rows > sent_rows || want_trades > sent_trades) {
            const double at = wall_ms();
            if (want_rows > sent_rows) gateway.depth_burst(want_rows - sent_rows);
            if (want_trades > sent_trades) gateway.trade_burst(want_trades - sent_trades);
            sent_rows = want_rows;
            sent_trades = want_trades;
            slices.push_back({at, sent_rows, sent_trades});
        }
        if (elapsed >= seconds) break;
    }
    return {{"rows", sent_rows}, {"trades", sent_trades}, {"slices", std::move(slices)}};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varnholt;
    log::install(log::options_from_environment());
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);

    sim::GatewayOptions gateway_options;
    gateway_options.port = 0;
    if (argc > 1) gateway_options.depth_rate = std::stod(argv[1]);
    if (argc > 2) gateway_options.trade_rate = std::stod(argv[2]);
    sim::Gateway gateway(io.get_executor(), gateway_options);
    gateway.start();
    sim::LuldFeedOptions feed_options;
    feed_options.port = 0;
    sim::LuldFeed feed(io.get_executor(), feed_options);
    feed.start();
    std::thread io_thread([&io] { io.run(); });

    answer({{"ready", true}, {"port", gateway.port()}, {"luld_port", feed.port()}});
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        try {
            if (command == "quit") break;
            if (command == "ids-in-use") {
                auto script = gateway.script();
                script.client_ids_in_use.clear();
                for (int32_t id = 0; in >> id;) script.client_ids_in_use.insert(id);
                gateway.set_script(script);
            } else if (command == "hang") {
                int on = 0;
                in >> on;
                auto script = gateway.script();
                script.hang_in_handshake = on != 0;
                gateway.set_script(script);
            } else if (command == "handshake-close") {
                int on = 0;
                in >> on;
                auto script = gateway.script();
                script.close_during_handshake = on != 0;
                gateway.set_script(script);
            } else if (command == "depth-refuse" || command == "trades-refuse") {
                int32_t code = 0;
                in >> code;
                std::string text;
                std::getline(in >> std::ws, text);
                auto script = gateway.script();
                auto& stream = command == "depth-refuse" ? script.depth : script.tick_by_tick;
                stream.errors.clear();
                if (code != 0) stream.errors.push_back({code, text});
                stream.reject = code != 0;
                gateway.set_script(script);
            } else if (command == "code") {
                int32_t code = 0;
                in >> code;
                std::string text;
                std::getline(in >> std::ws, text);
                gateway.send_connection_code(code, text);
            } else if (command == "halt") {
                int on = 0;
                in >> on;
                gateway.trade_halt_tick(on != 0);
            } else if (command == "halted-tick") {
                double value = 0;
                if (!(in >> value)) throw std::runtime_error("halted-tick VALUE");
                gateway.halted_tick(value);
            } else if (command == "trade") {
                double price = 0;
                std::int64_t size = 0;
                if (!(in >> price >> size)) throw std::runtime_error("trade PRICE SIZE");
                gateway.trade_print(price, size);
            } else if (command == "write-mode") {
                std::string mode;
                in >> mode;
                if (mode != "batched" && mode != "per-frame") throw std::runtime_error("write-mode batched|per-frame");
                gateway.set_write_mode(mode == "per-frame" ? sim::WriteMode::per_frame : sim::WriteMode::batched);
            } else if (command == "drop") {
                gateway.drop_connections();
            } else if (command == "silent") {
                int on = 0;
                in >> on;
                gateway.set_silent(on != 0);
            } else if (command == "raw") {
                std::string hex;
                in >> hex;
                gateway.send_raw(from_hex(hex));
            } else if (command == "status") {
                answer({{"connections", gateway.open_connections()},
                        {"depth_requests", gateway.request_count(varnholt::ibkr::msg::out::req_mkt_depth)},
                        {"luld_connections", feed.open_connections()},
                        {"luld_accepted", feed.accepted_connections()}});
                continue;
            } else if (command == "luld-restart") {
                feed.restart();
            } else if (command == "luld-text") {
                std::string text;
                std::getline(in >> std::ws, text);
                feed.send_text(text);
            } else if (command == "luld-band") {
                std::string symbol;
                double up = 0;
                double down = 0;
                in >> symbol >> up >> down;
                feed.send_band(symbol, up, down, std::nullopt);
            } else if (command == "pace") {
                double rows = 0;
                double trades = 0;
                double seconds = 0;
                in >> rows >> trades >> seconds;
                answer(pace(gateway, rows, trades, seconds));
                continue;
            } else if (command == "burst") {
                std::size_t rows = 0;
                in >> rows;
                const double at = wall_ms();
                gateway.depth_burst(rows);
                answer({{"at", at}, {"rows", rows}});
                continue;
            } else {
                answer({{"error", "unknown command: " + command}});
                continue;
            }
            answer({{"ok", command}});
        } catch (const std::exception& e) {
            answer({{"error", e.what()}});
        }
    }
    gateway.stop();
    feed.stop();
    work.reset();
    io.stop();
    io_thread.join();
    return 0;
}
