// varnholt-sim: a simulated TWS / IB Gateway on loopback with a synthetic market,
// so Varnholt can be run and tested without a broker account.
#include "varnholt/log.hpp"
#include "varnholt/record/format.hpp"
#include "varnholt/sim/gateway.hpp"
#include "varnholt/sim/luld_feed.hpp"
#include "varnholt/sim/replay.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

// Parses the options, loads the recording if one is given, then runs the gateway, the band feed,
// the burst timer and the signal handler on one io_context in this thread until SIGINT or SIGTERM.
// Returns 0 after a signal, 2 for a --from that cannot be read, 1 when loading or running fails,
// and the parser's own code for other bad arguments.
int main(int argc, char** argv) {
    CLI::App app{
        "varnholt-sim: a simulated TWS / IB Gateway and LULD band feed with a synthetic market, for trying\n"
        "Varnholt without a broker account. It speaks the TWS API socket protocol on --port and serves LULD\n"
        "bands over WebSocket on --luld-port (path /api/ws/luld), both on loopback.\n"
        "Symbols: AAPL, MSFT, NVDA, TSLA, SPY (liquid, realistic prices) and ABAT (a low-priced stock);\n"
        "others get no contract details. Each subscribed symbol gets a moving SMART book over several\n"
        "venues, trades at the touch, RTVolume with rising volume and VWAP, bursts of activity now and then\n"
        "and a LULD band around its price. Stop it with Ctrl+C.\n"
        "Example: varnholt-sim & varnholt AAPL --port 30401 --luld-enabled\n"
        "With --replay FILE it serves a recording instead (varnholt --record): the program, started on the\n"
        "recorded symbol, sees the recorded session at the recorded pace times --speed."};
    app.set_version_flag("--version", "varnholt-sim " + std::string(varnholt::record::program_version()),
                         "Print the version and exit");
    varnholt::sim::GatewayOptions options;
    // Set before the options are registered, because capture_default_str takes the value held at
    // that moment for the help text.
    options.depth_rate = 50;
    options.trade_rate = 3;
    std::string record_file;
    uint16_t luld_port = 30402;
    double burst_every = 15;
    std::size_t burst_rows = 60;
    double luld_interval = 2;
    app.add_option("--port", options.port, "TWS API port to listen on (0 = any free port)")->capture_default_str();
    app.add_option("--bind", options.bind_address, "Address to listen on (keep it on loopback)")->capture_default_str();
    app.add_option("--seed", options.seed, "Seed of the synthetic market (same seed, same market)")
        ->capture_default_str();
    app.add_option("--depth-rate", options.depth_rate, "Depth row changes per second per subscribed symbol")
        ->check(CLI::Range(0.0, 100000.0))
        ->capture_default_str();
    app.add_option("--trade-rate", options.trade_rate, "Trades per second per subscribed symbol")
        ->check(CLI::Range(0.0, 100000.0))
        ->capture_default_str();
    app.add_option("--max-version", options.max_version, "Highest server version offered (164..200)")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--burst-every", burst_every,
                   "Mean seconds between bursts of activity (depth rows and trades at once); 0 = no bursts")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--burst-rows", burst_rows, "Depth row changes in one burst (a tenth as many trades)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
        ->capture_default_str();
    app.add_option("--luld-port", luld_port, "LULD band feed port (WebSocket)")->capture_default_str();
    app.add_option("--luld-interval", luld_interval, "Seconds between two LULD bands per subscribed symbol")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    // Both halves must be used up entirely. In 187.40:50000 the colon is at index 6 and stod reads
    // 6 characters before it and 5 after it, which fits; 187.40x:5 is refused, since stod stops at
    // 6 with the colon at 7. A missing or empty half and a number out of range end in the same
    // message.
    app.add_option_function<std::string>(
           "--wall",
           [&options](const std::string& text) {
               // PRICE:SIZE, both positive numbers.
               const auto colon = text.find(':');
               double price = 0;
               double size = 0;
               try {
                   std::size_t used = 0;
                   if (colon == std::string::npos) throw std::invalid_argument(text);
                   price = std::stod(text.substr(0, colon), &used);
                   if (used != colon) throw std::invalid_argument(text);
                   size = std::stod(text.substr(colon + 1), &used);
                   if (used != text.size() - colon - 1) throw std::invalid_argument(text);
               } catch (const std::exception&) {
                   throw CLI::ValidationError("--wall", "give PRICE:SIZE, e.g. 187.40:50000");
               }
               // stod also accepts inf, nan and negative numbers. Comparisons with NaN are false,
               // so the negated condition refuses it too.
               if (!(std::isfinite(price) && price > 0 && std::isfinite(size) && size >= 1)) {
                   throw CLI::ValidationError("--wall", "the price and the size must be positive");
               }
               // The price is rounded to cents and the size to whole shares, so 187.404:2.4
               // becomes 2 shares at 187.40.
               options.wall = varnholt::sim::Wall{std::round(price * 100) / 100, std::round(size)};
           },
           "Hold one venue's row of SIZE shares at PRICE in every book, never changed (tests: a wall that "
           "must show); a bid below the symbol's price, an ask from it up")
        ->option_text("PRICE:SIZE");
    app.add_flag("--record-sent", options.record_sent, "Also record every data frame sent (for --record)");
    app.add_option("--record", record_file,
                   "On exit (SIGINT/SIGTERM) write the received requests (and sent frames) to this JSON file");
    std::string replay_file;
    double speed = 1.0;
    std::string replay_from;
    bool replay_loop = false;
    // The pointer is kept so that the options below can demand --replay; giving one of them alone
    // is then an error instead of having no effect.
    auto* replay_opt = app.add_option("--replay", replay_file,
                                      "Serve this recording (a .vrec file) instead of the synthetic market")
                           ->check(CLI::ExistingFile);
    app.add_option("--speed", speed, "Replay speed: 1 as recorded, 2 twice as fast, 0 as fast as the program reads")
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str()
        ->needs(replay_opt);
    app.add_option("--from", replay_from,
                   "Replay from this UTC time of day HH:MM:SS[.fff] (or an offset from the first record: +SECONDS, "
                   "+M:SS, +H:MM:SS); what came before goes out at once, so the book is the one of that moment")
        ->needs(replay_opt);
    app.add_flag("--loop", replay_loop, "Replay again from the start at the end (depth gets TWS's 317 reset)")
        ->needs(replay_opt);
    // Returns from main here on a parse error and also after --help or --version.
    CLI11_PARSE(app, argc, argv);

    // Stays empty for the synthetic market; the code below tests it to tell the two modes apart.
    std::shared_ptr<const varnholt::sim::ReplaySource> replay;
    if (!replay_file.empty()) {
        varnholt::sim::ReplayOptions ro;
        ro.file = replay_file;
        ro.speed = speed;
        ro.loop = replay_loop;
        if (!replay_from.empty()) {
            ro.from = varnholt::record::parse_time_spec(replay_from);
            // Text that cannot be read as a time gives an empty optional. Without this check the
            // replay would quietly start at its default point.
            if (!ro.from) {
                std::cerr << "varnholt-sim: --from '" << replay_from
                          << "' is no time: give HH:MM:SS[.fff] (UTC) or +SECONDS, +M:SS, +H:MM:SS\n";
                return 2;
            }
        }
        // Done before a port is opened, so an unusable recording ends the program without a client
        // ever connecting.
        auto loaded = varnholt::sim::ReplaySource::load(std::move(ro));
        if (!loaded) {
            std::cerr << "varnholt-sim: " << loaded.error() << "\n";
            return 1;
        }
        replay = *loaded;
        options.replay = replay;
        // Keeps the burst timer from being started, so no synthetic activity mixes with the
        // recording.
        burst_every = 0;
    }

    // Errors up to here go to stderr directly, as logging is not set up yet.
    varnholt::log::install(varnholt::log::options_from_environment());
    auto log = varnholt::log::target("varnholt_sim");
    try {
        // Declared before the feed, the gateway and the timers, and so destroyed after them; they
        // all use its executor.
        boost::asio::io_context io;
        // LULD band feed on --luld-port (its own files, luld_*); a replay feeds it the recorded messages.
        varnholt::sim::LuldFeedOptions luld_options;
        luld_options.bind_address = options.bind_address;
        luld_options.port = luld_port;
        luld_options.seed = options.seed;
        // The seconds become whole milliseconds, 2 giving 2000. The option's minimum of 0.1 gives
        // 100, so this never reaches 0, which would switch the bands off.
        luld_options.band_interval =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(luld_interval));
        if (replay) {
            // Subscribers then get the last recorded band instead of an invented one, and the zero
            // intervals below stop the feed's own bands and pings.
            luld_options.synthetic = false;
            luld_options.band_interval = std::chrono::milliseconds(0);
            luld_options.ping_interval = std::chrono::milliseconds(0);  // the recorded pings are replayed
        }
        varnholt::sim::LuldFeed luld(io.get_executor(), luld_options);
        // The handler refers to luld, which is declared before the gateway and therefore outlives
        // it. It has to be set before the gateway is given the options.
        if (replay) options.on_luld_message = [&luld](const std::string& text) { luld.replay_text(text); };

        varnholt::sim::Gateway gateway(io.get_executor(), options);
        gateway.start();
        if (replay) {
            const auto& h = replay->header();
            log->info("TWS API gateway listening on {}:{}, replaying {} ({}, recorded by Varnholt {} from {}, {} records "
                      "over {}, server version {}, speed {}{})",
                      options.bind_address, gateway.port(), replay_file, h.symbol, h.program_version,
                      varnholt::record::format_utc_ns(replay->first_wall_ns()), replay->records(),
                      varnholt::record::format_duration_ns(replay->span_ns()), h.server_version, speed,
                      replay_loop ? ", looping" : "");
            // The reader stopped before a regular end. What came earlier is still served, so this
            // is a warning and no failure.
            if (replay->ending() != varnholt::record::ReadStatus::end) {
                log->warn("The recording is served up to where it stops: {}", replay->ending_message());
            }
        } else {
            log->info("TWS API gateway listening on {}:{} (depth {}/s, trades {}/s, seed {})", options.bind_address,
                      gateway.port(), options.depth_rate, options.trade_rate, options.seed);
        }
        luld.start();
        log->info("LULD band feed listening on {}", luld.url());

        // Bursts at random times (exponential pauses), as a real book sees now and then.
        boost::asio::steady_timer burst_timer(io);
        // The same seed gives the same sequence of pauses.
        std::mt19937_64 burst_rng(options.seed);
        // Each burst arms the timer for the next one, so there is at most one pending. The lambdas
        // hold references to locals of this block, which stay alive because io.run() returns
        // before they go out of scope.
        std::function<void()> schedule_burst = [&] {
            // The parameter is a rate, so the mean pause is its inverse: 15 seconds give 1/15 per
            // second. A value of 0 must not get here, hence the test before the first call.
            std::exponential_distribution<double> pause(1.0 / burst_every);
            burst_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(pause(burst_rng))));
            burst_timer.async_wait([&](const boost::system::error_code& ec) {
                // Set when the timer is cancelled at shutdown, which ends the chain.
                if (ec) return;
                gateway.depth_burst(burst_rows);
                // 60 rows bring 6 trades. Below 10 rows the division gives 0, which is raised to
                // 1.
                gateway.trade_burst(std::max<std::size_t>(1, burst_rows / 10));
                schedule_burst();
            });
        };
        if (burst_every > 0) schedule_burst();

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // Waits for one signal only, since the handler does not arm the wait again.
        signals.async_wait([&](const boost::system::error_code&, int) {
            log->info("Stopping");
            if (!record_file.empty()) {
                // Written before the gateway is stopped, replacing any existing file of that name.
                std::ofstream out(record_file);
                out << gateway.record_json().dump(1) << '\n';
            }
            burst_timer.cancel();
            gateway.stop();
            luld.stop();
            // Makes run() return without waiting for connections that are still open.
            io.stop();
        });
        // Blocks until the signal handler stops it. An exception thrown by a handler comes out
        // here and is caught below, like a failed bind in the feed's constructor.
        io.run();
    } catch (const std::exception& e) {
        log->error("varnholt-sim failed: {}", e.what());
        return 1;
    }
    return 0;
}
