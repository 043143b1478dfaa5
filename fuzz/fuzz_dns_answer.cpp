// Fuzzes the DNS answer parser (what the DoH server sends back to queryDNS) and the query check
// of the local server (what any local program may send it). Neither may read outside the
// message; an accepted answer must be a dotted IPv4 address that bytes after the record do not
// change; an accepted query must be at least a header and a question.
#include "network/dns/DnsMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "DNS message check broken: %s\n", what);
    std::abort();
}

bool isDottedQuad(const std::string& s) {
    int parts = 0, digits = 0, value = 0;
    for (char c : s) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 3 || value > 255) return false;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilvex::dns;
    const std::span<const std::uint8_t> message(data, size);

    if (auto record = parseAResponse(message)) {
        if (!isDottedQuad(record->address)) fail("address is not a dotted quad");
        // Only the first record counts: more bytes after it change nothing.
        std::vector<std::uint8_t> longer(data, data + size);
        longer.insert(longer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 9, 9, 9, 9});
        if (parseAResponse(longer) != record) fail("trailing bytes changed the answer");
    }

    if (isDnsQuery(message)) {
        if (size < 12 + 1 + 4) fail("accepted a query without a question");
        if (data[2] & 0x80) fail("accepted a response");
        // The question's name must be within the limits a query is built with.
        std::size_t i = 12, length = 0;
        while (i < size && data[i] != 0) {
            if (data[i] > kMaxLabelLength) fail("accepted a long label");
            length += 1 + data[i];
            i += 1 + data[i];
        }
        if (i + 4 >= size) fail("question runs past the end");
        if (length + 1 > kMaxNameLength) fail("accepted a long name");
    }
    return 0;
}
