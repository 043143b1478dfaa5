/*
 * Parses IP prefixes written "address/length", normalises and compares them, and closes owned
 * descriptors. parse accepts IPv4 or IPv6 without a zone; a missing length means the full width.
 * network clears the host bits; contains compares the network of the other address, cut to this
 * prefix's length, with this prefix's network. UniqueFd closes its descriptor on destruction and
 * on move assignment.
 */
#include "platform/TunnelNetwork.h"

#include <charconv>
#include <unistd.h>

namespace quilvex {

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
    auto slash = text.find('/');
    std::string_view addressText = text.substr(0, slash);
    // A "%" zone suffix on a scoped IPv6 address is refused.
    if (addressText.empty() || addressText.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(addressText), ec);
    if (ec) return std::nullopt;
    unsigned max = address.is_v6() ? 128 : 32;
    unsigned length = max;
    if (slash != std::string_view::npos) {
        auto lengthText = text.substr(slash + 1);
        // At most three digits, so "0128" fails here.
        if (lengthText.empty() || lengthText.size() > 3) return std::nullopt;
        auto [end, err] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
        if (err != std::errc{} || end != lengthText.data() + lengthText.size() || length > max) return std::nullopt;
    }
    return IpPrefix{address, static_cast<std::uint8_t>(length)};
}

std::string IpPrefix::text() const { return address.to_string() + "/" + std::to_string(length); }

namespace {
template <typename Bytes>
void clearHostBits(Bytes& bytes, unsigned length) {
    for (unsigned i = 0; i < bytes.size(); ++i) {
        // For length 20, byte 2 keeps 4 bits (mask 0xF0) and byte 3 keeps none.
        unsigned bitsHere = length > i * 8 ? std::min(8u, length - i * 8) : 0;
        bytes[i] &= static_cast<unsigned char>(bitsHere == 0 ? 0 : 0xFF << (8 - bitsHere));
    }
}
}  // namespace

IpPrefix IpPrefix::network() const {
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        clearHostBits(bytes, length);
        return {boost::asio::ip::address_v4(bytes), length};
    }
    auto bytes = address.to_v6().to_bytes();
    clearHostBits(bytes, length);
    return {boost::asio::ip::address_v6(bytes), length};
}

bool IpPrefix::contains(const boost::asio::ip::address& other) const {
    // Addresses of different families never match.
    if (other.is_v4() != address.is_v4()) return false;
    return IpPrefix{other, length}.network() == network();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Closes its own descriptor before taking the other's; moving onto itself changes nothing.
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quilvex
