// The private key's copies in this process after the tunnel's start-up has read its
// configuration file and built its engine, by the steps `quilvexctl tunnel serve` takes, and
// after a handshake has used the key: one copy, in locked memory, and none of its text.
#include "TunnelSetup.h"
#include "fakes/ProcessMemory.h"
#include "fakes/TempDir.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-config/text/SecretText.h"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace quilvex::tunnel {
namespace {

constexpr std::uint8_t kMask = 0x5A;

struct Outbox final : TunnelSink {
    std::vector<std::vector<std::uint8_t>> datagrams;
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        datagrams.emplace_back(bytes.begin(), bytes.end());
    }
    void writePacket(std::span<const std::uint8_t>) override {}
};

TEST(KeyMemory, TheEngineHoldsThePrivateKeyOnceInLockedMemoryAndNoCopyOfItsText) {
    testing::TempDir dir;
    const auto file = dir / "serve.conf";
    // The test keeps the key only masked, or the scan would find the test's own copy.
    std::array<std::uint8_t, 32> maskedRaw{};
    std::array<std::uint8_t, 44> maskedText{};
    const PrivateKey peerKey = PrivateKey::generate();
    PublicKey serverPublic = peerKey.derivedPublicKey();
    {
        const PrivateKey key = PrivateKey::generate();
        serverPublic = key.derivedPublicKey();
        std::string text = key.base64Text();
        for (std::size_t i = 0; i < 32; ++i) maskedRaw[i] = key.rawValue()[i] ^ kMask;
        for (std::size_t i = 0; i < 44; ++i) maskedText[i] = static_cast<std::uint8_t>(text[i] ^ kMask);
        SecretText conf = "[Interface]\nPrivateKey = ";
        conf += text;
        conf += "\nListenPort = 51820\nAddress = 10.77.0.1/32\n\n[Peer]\nPublicKey = ";
        conf += peerKey.derivedPublicKey().base64Text();
        conf += "\nAllowedIPs = 10.77.0.2/32\n";
        wipeMemory(text.data(), text.size());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
        ::close(fd);
    }

    // What `tunnel serve` does before its loop.
    std::optional<TunnelConfiguration> configuration;
    {
        const auto text = readSecretFile(file);
        ASSERT_TRUE(text);
        configuration = parseConfigText(*text, "serve");
    }
    OpenSslRandom random;
    auto created = TunnelEngine::create(engineConfigFor(*configuration, {std::nullopt}), random,
                                        std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    ASSERT_TRUE(created.engine) << created.error;
    configuration.reset();
    ASSERT_EQ(created.engine->publicKey(), serverPublic);

    // A peer's handshake makes the engine use its key (a DH with the static key, and another).
    EngineConfig peerConfig{peerKey, std::nullopt, {}};
    const Endpoint serverAt(boost::asio::ip::make_address("192.0.2.1"), 51820);
    const Endpoint peerAt(boost::asio::ip::make_address("192.0.2.2"), 40000);
    peerConfig.peers.push_back({serverPublic, std::nullopt, {*IpPrefix::parse("10.77.0.1/32")}, serverAt, std::nullopt});
    auto peer = TunnelEngine::create(peerConfig, random, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    ASSERT_TRUE(peer.engine);
    Outbox fromPeer, fromServer;
    peer.engine->initiateHandshake(0, std::chrono::steady_clock::now(), fromPeer);
    ASSERT_EQ(fromPeer.datagrams.size(), 1u);
    created.engine->handleDatagram(fromPeer.datagrams[0], peerAt, std::chrono::steady_clock::now(), fromServer);
    ASSERT_EQ(fromServer.datagrams.size(), 1u) << "the server did not answer the initiation";

    const auto raw = testing::findMaskedInMemory(::getpid(), maskedRaw, kMask);
    ASSERT_EQ(raw.size(), 1u) << "copies of the private key in this process";
    EXPECT_TRUE(raw[0].locked) << "the copy at 0x" << std::hex << raw[0].address << " is not in locked memory";
    EXPECT_TRUE(testing::findMaskedInMemory(::getpid(), maskedText, kMask).empty()) << "copies of the key's text";
    // The scan sees what is there: the public key, which the engine keeps in ordinary memory.
    std::array<std::uint8_t, 32> maskedPublic{};
    for (std::size_t i = 0; i < 32; ++i) maskedPublic[i] = serverPublic.rawValue()[i] ^ kMask;
    EXPECT_FALSE(testing::findMaskedInMemory(::getpid(), maskedPublic, kMask).empty());
}

}  // namespace
}  // namespace quilvex::tunnel
