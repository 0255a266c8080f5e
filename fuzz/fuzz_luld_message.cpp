// libFuzzer target: one text message from the LULD band feed, through the same
// classification and mapping the feed task uses, then the page payload written
// and read back. Checks that nothing throws, that the payload text is valid
// JSON carrying the mapped values, and that the subscribe text for any symbol
// stays a well-formed object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varnholt/luld/message.hpp"
#include "varnholt_gui/contract.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace varnholt;
    using gui::to_text;

    const auto message = luld::parse_feed_message(text);
    if (message.kind == luld::MessageKind::band) {
        // Strings came out of a successful JSON parse, so they are valid UTF-8 and the strict dump must not throw.
        const std::string payload = to_text(message.band);
        const auto back = nlohmann::json::parse(payload);
        check(back.at("symbol").get<std::string>() == message.band.symbol);
        check(back.at("limit_up").get<double>() == message.band.limit_up);
        check(back.at("limit_down").get<double>() == message.band.limit_down);
        check(back.at("indicator").is_null() == !message.band.indicator.has_value());
    } else if (message.kind == luld::MessageKind::ignored) {
        check(message.band == luld::Band{});
    }

    const auto subscribe = nlohmann::json::parse(luld::subscribe_message(text), nullptr, false);
    check(subscribe.is_object() && subscribe.size() == 2 && subscribe.at("action") == "subscribe");
    return 0;
}
