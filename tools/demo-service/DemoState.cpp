/*
 * Loads the demo service's secrets from its state folder, making each missing one on first start
 * so later starts reuse the same values. Each secret goes through loadOrMake, which returns a
 * file's text without trailing line breaks or, when the file is absent or blank, makes a value and
 * writes it with mode 0600. Keys are parsed after loading, so a file that holds no valid key stops
 * start-up with std::runtime_error.
 */
#include "DemoState.h"

#include "platform/Files.h"
#include "tunnel-config/keys/Keys.h"

#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace quilvex::demo {
namespace fs = std::filesystem;

namespace {

// Maps each random byte onto a 56-character alphabet that leaves out l, o, I, O, 0 and 1; for
// example, byte 200 gives 200 % 56 = 32, which is 'J'.
std::string randomText(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1)
        throw std::runtime_error("demo state: no random bytes");
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    for (unsigned char c : raw) out += alphabet[c % (sizeof alphabet - 1)];
    return out;
}

std::string loadOrMake(const fs::path& file, const std::function<std::string()>& make) {
    if (auto text = readFile(file); text && !text->empty()) {
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
        // A file holding only line breaks counts as missing and is made afresh.
        if (!text->empty()) return *text;
    }
    std::string value = make();
    if (!writeFileAtomically(file, value + "\n", 0600)) throw std::runtime_error("demo state: cannot write " + file.string());
    return value;
}

}  // namespace

DemoSecrets DemoSecrets::loadOrCreate(const fs::path& dir) {
    std::error_code ec;
    // Errors here are ignored; a folder that cannot be made shows up later as a failed write in
    // loadOrMake.
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    DemoSecrets s;
    s.deviceReportSecret = loadOrMake(dir / "device-report-secret", [] { return randomText(32); });
    s.loginPassword = loadOrMake(dir / "demo-password", [] { return randomText(12); });
    s.cookieKey = loadOrMake(dir / "cookie-key", [] { return randomText(32); });
    s.tunnelServerKey = loadOrMake(dir / "tunnel-server.key", [] { return PrivateKey::generate().base64Text(); });
    if (!PrivateKey::fromBase64(s.tunnelServerKey)) throw std::runtime_error("demo state: tunnel-server.key is not a key");
    std::string pool = loadOrMake(dir / "tunnel-client.keys", [] {
        std::string lines;
        for (unsigned i = 0; i < kTunnelClientSlots; ++i) lines += (i ? "\n" : "") + PrivateKey::generate().base64Text();
        return lines;
    });
    // One key per line. loadOrMake already stripped the final line break, so the last line ends at
    // the text's end.
    for (std::size_t at = 0; at < pool.size();) {
        auto end = std::min(pool.find('\n', at), pool.size());
        std::string key = pool.substr(at, end - at);
        if (!PrivateKey::fromBase64(key)) throw std::runtime_error("demo state: tunnel-client.keys holds a line that is not a key");
        s.tunnelClientKeys.push_back(std::move(key));
        at = end + 1;
    }
    // Exactly one key per client slot is required, so a file with more or fewer lines stops
    // start-up.
    if (s.tunnelClientKeys.size() != kTunnelClientSlots)
        throw std::runtime_error("demo state: tunnel-client.keys holds " + std::to_string(s.tunnelClientKeys.size()) +
                                 " keys, not " + std::to_string(kTunnelClientSlots));
    return s;
}

}  // namespace quilvex::demo
