// A TCP transfer with a checksum on both ends, for the namespace tests (no netcat on a fresh
// machine, and the checksum must come from the bytes that actually crossed):
//   transfer_tool recv PORT                      prints "ready", then "BYTES SHA256" at the end
//   transfer_tool send HOST PORT BYTES [RATE]    sends BYTES of a fixed pseudo-random stream,
//                                                at most RATE bytes a second; prints "BYTES SHA256"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wraps one OpenSSL SHA-256 context: add feeds bytes in order, and hex finalizes the context, so
// hex gives the digest of everything added only on its first call.
struct Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        unsigned char md[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        std::string out;
        char b[3];
        // Each digest byte becomes two lowercase hex digits, so the 32-byte SHA-256 result prints
        // as 64 characters.
        for (unsigned i = 0; i < len; ++i) {
            std::snprintf(b, sizeof b, "%02x", md[i]);
            out += b;
        }
        return out;
    }
};

// Listens on every local address (sin_addr stays zero), accepts a single connection, and hashes
// whatever arrives until the peer closes. Returns 1 if bind, listen or accept fails, so the caller
// sees no final line.
int receive(int port) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) return 1;
    // "ready" is printed only after listen succeeds, so a sender started once it appears finds the
    // port open.
    std::printf("ready\n");
    // stdout to a pipe is not line-buffered; without the flush the waiting parent would not see
    // "ready" before accept blocks.
    std::fflush(stdout);
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) return 1;
    Digest d;
    std::uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        // Zero means the sender shut its side down; an error also ends the loop, and the bytes
        // counted so far are reported.
        if (n <= 0) break;
        d.add(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    std::printf("%llu %s\n", static_cast<unsigned long long>(total), d.hex().c_str());
    return 0;
}

// Returns 2 if HOST is not a dotted IPv4 address and 1 if connect or any write fails. Otherwise
// the final line has the same form as receive's, so the two can be compared.
int send(const char* host, int port, std::uint64_t bytes, std::uint64_t rate) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) return 2;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    Digest d;
    std::vector<std::uint64_t> block(8192);
    // The fixed seed makes every run send the same byte stream.
    std::uint64_t x = 0x9E3779B97F4A7C15ull, sent = 0;
    auto start = std::chrono::steady_clock::now();
    while (sent < bytes) {
        for (auto& w : block) {  // xorshift64: incompressible and reproducible
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // A block is 8192 words, 65536 bytes; the last chunk may be shorter, and then only that
        // prefix is sent and hashed.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - sent, block.size() * 8));
        const char* p = reinterpret_cast<const char*>(block.data());
        for (std::size_t off = 0; off < chunk;) {
            ssize_t n = ::write(s, p + off, chunk - off);
            if (n <= 0) return 1;
            off += static_cast<std::size_t>(n);
        }
        d.add(p, chunk);
        sent += chunk;
        if (rate > 0) {
            // The deadline is measured from the start, not from the previous chunk, so sleep
            // overshoot does not accumulate. At RATE 2097152, after 65536 bytes the deadline is
            // start + 31250 µs.
            auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
            std::this_thread::sleep_until(due);
        }
    }
    ::shutdown(s, SHUT_WR);
    // After the write side is shut down, reading until the receiver closes means this line prints
    // only once the receiver has finished.
    char b;
    while (::read(s, &b, 1) > 0) {
    }
    std::printf("%llu %s\n", static_cast<unsigned long long>(sent), d.hex().c_str());
    return 0;
}

}  // namespace

// Arguments are parsed with atoi/strtoull, so non-numeric text becomes 0. Any other argument count
// or mode prints usage and returns 2.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "recv" && argc == 3) return receive(std::atoi(argv[2]));
    if (mode == "send" && (argc == 5 || argc == 6))
        return send(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                    argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
    std::fprintf(stderr, "usage: transfer_tool recv PORT | send HOST PORT BYTES [RATE]\n");
    return 2;
}
