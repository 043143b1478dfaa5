// quilvexctl key: new private keys and their public keys, in Base64.
#include "Command.h"

#include "tunnel-config/keys/Keys.h"

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

// Returns a view into s with spaces, tabs, CR and LF stripped from both ends. The trailing newline
// of an echoed or saved key therefore does not make the key invalid. The view is only valid while
// s is.
std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

int keyMain(const quilvexctl::Args& args) {
    // Exactly one argument, "genkey" or "pubkey". Anything else exits 2.
    if (args.size() != 1) return quilvexctl::usageError("key");
    if (args[0] == "genkey") {
        std::cout << quilvex::PrivateKey::generate().base64Text() << '\n';
        return std::cout.flush() ? 0 : 1;
    }
    if (args[0] == "pubkey") {
        // A key is 44 characters; read a little more so that longer input is seen as invalid.
        std::string input(4096, '\0');
        // Reads at most 4096 bytes. gcount gives how many actually arrived, so a 45-byte input (a
        // 44-character key and a newline) leaves a 45-character string after the resize.
        std::cin.read(input.data(), static_cast<std::streamsize>(input.size()));
        input.resize(static_cast<std::size_t>(std::cin.gcount()));
        const auto key = quilvex::PrivateKey::fromBase64(trimmed(input));
        // Overwrites this buffer's copy of the private key text once it has been parsed. The
        // trimmed view into it is not used after this.
        std::fill(input.begin(), input.end(), '\0');
        if (!key) {
            std::cerr << "error: invalid key\n";
            return 1;
        }
        std::cout << key->derivedPublicKey().base64Text() << '\n';
        return std::cout.flush() ? 0 : 1;
    }
    return quilvexctl::usageError("key");
}

}  // namespace

QUILVEXCTL_GROUP("key",
                 "quilvexctl key genkey             print a new private key (Base64)\n"
                 "quilvexctl key pubkey < KEY       print the public key of a private key read on standard input\n",
                 keyMain);
