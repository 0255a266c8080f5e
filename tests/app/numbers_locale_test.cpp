// Numbers read from TWS, the LULD feed and the command line, and numbers
// written for the page and for files, under a locale whose decimal separator
// is a comma: GTK sets the C locale from the environment at start, so a
// German desktop must read "187.52" as 187.52, never as 187.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/frames.hpp"
#include "support/temp_dir.hpp"
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/luld/message.hpp"
#include "varnholt_gui/config.hpp"
#include "varnholt_gui/json_text.hpp"

namespace varnholt::gui {
namespace {

namespace fs = std::filesystem;
namespace wire = ibkr::wire;
using testing::nul;

constexpr double inf = std::numeric_limits<double>::infinity();

std::optional<fs::path> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/sbin:/bin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// de_DE.UTF-8 compiled into a folder of the test's own (the machine need not
// have it installed) and switched on for the whole process, as gtk_init does
// with the trader's environment.
class CommaLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto localedef = find_on_path("localedef");
        if (!localedef) {
            skip_reason = "localedef not found (Debian: libc-bin); cannot build a comma locale";
            return;
        }
        folder = std::make_unique<testing::TempDir>("varnholt-locale");
        const fs::path log = *folder / "localedef.log";
        const std::string command = "'" + localedef->string() + "' -i de_DE -f UTF-8 '" +
                                    (*folder / locale_name).string() + "' >'" + log.string() + "' 2>&1";
        build_status = std::system(command.c_str());
        std::ifstream in(log);
        build_output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void TearDownTestSuite() { folder.reset(); }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        ::setenv("LOCPATH", folder->path.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, locale_name), nullptr)
            << "localedef -i de_DE -f UTF-8 exited with " << build_status << " (the source comes with Debian's "
            << "locales package):\n"
            << build_output;
        // The hazard is real in this process: the C library reads "1.5" as 1.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }

    static constexpr const char* locale_name = "de_DE.UTF-8";
    static inline std::unique_ptr<testing::TempDir> folder;
    static inline std::string skip_reason;
    static inline int build_status = 0;
    static inline std::string build_output;
};

// One field of a TWS frame read as a price.
std::optional<double> tws_price(const std::string& field) {
    const std::string payload = field + '\0';
    wire::FieldReader r(payload);
    const double v = r.f64("price");
    return r.ok() ? std::optional<double>(v) : std::nullopt;
}

// The price of a whole market-depth row as TWS sends it.
std::optional<double> depth_row_price(const std::string& price) {
    const std::string payload = nul("13|1|5003|0|ARCA|0|1|" + price + "|300|1|");
    wire::FieldReader r(payload);
    r.i32("id");
    ibkr::DepthRowL2 row;
    ibkr::msg::decode_market_depth_l2(r, row);
    return r.ok() ? std::optional<double>(row.price) : std::nullopt;
}

std::optional<double> rtvolume_vwap(const std::string& vwap) {
    const auto update = ibkr::parse_rtvolume("187.52;100;1700000000000;250000;" + vwap + ";true");
    return update ? std::optional<double>(update->vwap) : std::nullopt;
}

std::optional<double> luld_limit_up(const std::string& number) {
    const auto message =
        luld::parse_feed_message(R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":)" + number +
                                 R"(,"limit_down":1}})");
    return message.kind == luld::MessageKind::band ? std::optional<double>(message.band.limit_up) : std::nullopt;
}

std::optional<double> flow_large(const std::string& text) {
    const auto line = parse_args({"varnholt", "--flow-large", text});
    return line.problem.empty() ? std::optional<double>(line.args.flow_large) : std::nullopt;
}

TEST_F(CommaLocale, NumbersFromOutsideReadAsWritten) {
    struct Case {
        const char* what;
        std::function<std::optional<double>(const std::string&)> read;
        std::string text;
        std::optional<double> expected;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"TWS price", tws_price, "187.52", 187.52},
        {"TWS price with an exponent", tws_price, "1.8752e2", 187.52},
        {"TWS price, the locale's own form", tws_price, "187,52", std::nullopt},
        // Beyond a double: saturated by sign and size, never cut at the point.
        {"TWS price too large", tws_price, "1.5e400", inf},
        {"TWS price too large, negative", tws_price, "-2.5e400", -inf},
        {"TWS price too small", tws_price, "2.5e-400", 0.0},
        {"TWS price too large with text after it", tws_price, "1.5e400x", std::nullopt},
        {"market-depth row", depth_row_price, "187.52", 187.52},
        {"market-depth row, long fraction", depth_row_price, "187.520000000000000000001", 187.52},
        {"RTVolume VWAP", rtvolume_vwap, "12.3021", 12.3021},
        {"RTVolume VWAP with an exponent", rtvolume_vwap, "1.23021e1", 12.3021},
        {"LULD limit", luld_limit_up, "196.88", 196.88},
        {"LULD limit with an exponent", luld_limit_up, "1.9688e2", 196.88},
        {"--flow-large", flow_large, "2.5", 2.5},
        {"--flow-large, the locale's own form", flow_large, "2,5", std::nullopt},
        {"wire parse_double", [](const std::string& t) { return wire::parse_double(t); }, "0.125", 0.125},
        {"wire parse_double past a double", [](const std::string& t) { return wire::parse_double(t); },
         "12345.678e305", inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": '" + c.text + "'");
        const auto got = c.read(c.text);
        EXPECT_EQ(got.has_value(), c.expected.has_value());
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected);
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected));
        }
    }
}

// What the page, the recording's header and varnholt-replay's CSV files read back.
TEST_F(CommaLocale, NumbersWrittenKeepTheirPoint) {
    struct Case {
        const char* what;
        std::string written;
        std::string expected;
    };
    std::string page_json;
    json_text::append(page_json, 187.52);
    const std::vector<Case> cases = {
        {"page event", page_json, "187.52"},
        {"wire and CSV text", wire::format_double(187.52), "187.52"},
        {"wire and CSV text, a fraction", wire::format_double(-0.125), "-0.125"},
        {"JSON document", nlohmann::json(2.5).dump(), "2.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace varnholt::gui
