// Fuzzes the configuration text parser. Every text it accepts must serialize to text that
// parses back to an equal configuration, and serializing that again must give the same text.
#include "tunnel-config/text/ConfigText.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& detail) {
    std::fprintf(stderr, "round trip broken: %s\n--- serialized text:\n%s\n--- detail: %s\n", what, text.c_str(),
                 detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quilvex::TunnelConfiguration;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<TunnelConfiguration> parsed;
    try {
        parsed.emplace(quilvex::parseConfigText(text, "fuzz"));
    } catch (const TunnelConfiguration::ParseError&) {
        return 0;  // rejected input: nothing to check
    }
    const std::string serialized = quilvex::configText(*parsed);
    std::optional<TunnelConfiguration> again;
    try {
        again.emplace(quilvex::parseConfigText(serialized, parsed->name()));
    } catch (const TunnelConfiguration::ParseError& e) {
        fail("the serialized text does not parse", serialized, e.description());
    }
    if (!(*again == *parsed)) fail("the configuration read back differs", serialized, "");
    if (quilvex::configText(*again) != serialized) fail("serializing again gives other text", serialized, "");
    return 0;
}
