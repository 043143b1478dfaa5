#pragma once
// The TUN device's offloads in user space. With IFF_VNET_HDR every read and write starts with
// a 10-byte virtio-net header (native byte order, as the TUN device uses on little-endian
// machines), and with TUNSETOFFLOAD(TSO) a read may be one TCP "super-packet" of up to 64 KiB
// that we cut into MSS-sized segments ourselves; in the other direction, consecutive segments
// of one TCP flow are joined into one super-packet for one write, so the kernel's TCP stack
// receives few large packets instead of many small ones.
//
// Pure packet work: no descriptor, no allocation after construction. The loop
// (TunnelRunner) owns the device and calls these.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quilvex::tunnel::offload {

inline constexpr std::size_t kVirtioHeaderSize = 10;
inline constexpr std::size_t kMaxIpPacket = 65535;
// Segments joined into one write at most (as many as the kernel's GRO joins).
inline constexpr std::size_t kMaxJoined = 64;

// struct virtio_net_hdr, field by field.
struct VirtioHeader {
    static constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
    static constexpr std::uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;
    std::uint8_t flags = 0;
    std::uint8_t gsoType = kGsoNone;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;

    static VirtioHeader read(const std::uint8_t* bytes);
    void write(std::uint8_t* bytes) const;
};

// The Internet checksum (RFC 1071) of `bytes` added to `sum` (not folded).
std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// Folds a sum to 16 bits, in the byte order `checksumAdd` read (store it with memcpy).
std::uint16_t checksumFold(std::uint64_t sum);

// Cuts one read of the TUN device into ordinary IP packets with complete checksums.
class Segmenter {
public:
    Segmenter();
    // `packet` is what followed the virtio header; it may be modified. False when the header
    // and the packet do not agree (the read is dropped).
    [[nodiscard]] bool start(const VirtioHeader& header, std::span<std::uint8_t> packet);
    // The next packet, empty at the end. Valid until the next call to `next` or `start`.
    std::span<const std::uint8_t> next();

private:
    std::span<std::uint8_t> packet_;
    bool whole_ = false;      // no segmentation: `packet_` is handed out once
    std::size_t transport_ = 0;  // offset of the TCP header
    std::size_t headers_ = 0;    // IP and TCP headers
    std::size_t mss_ = 0;
    std::size_t offset_ = 0;     // payload handed out so far
    std::uint16_t index_ = 0;
    std::vector<std::uint8_t> segment_;
};

// Joins consecutive TCP segments of one flow, as the kernel's GRO would, into writes of one
// virtio header and up to 64 KiB of packet. Only segments whose checksums verify are joined:
// the kernel completes a joined write's checksum and checks nothing; any other packet is
// written alone as it came, for the kernel to check. Packets are added in arrival order;
// `finish` returns every pending write in the same order (other packets stay where they were).
// The spans given to `add` must stay valid until `finish` returns.
class Coalescer {
public:
    struct Write {
        std::span<const std::uint8_t> head;  // virtio header and the (rewritten) IP/TCP headers
        std::size_t firstPayload = 0;        // index into `payloads()` of this write's payloads
        std::size_t payloadCount = 0;
        std::size_t headAt = kPlain;         // where `head` will be in the coalescer's buffer
        static constexpr std::size_t kPlain = ~std::size_t{0};
    };
    Coalescer();
    void add(std::span<const std::uint8_t> packet);
    // Closes the pending group and returns every write in order; `payloads()` holds their
    // payload pieces. Both are valid until the next `add` after `clear`.
    const std::vector<Write>& finish();
    const std::vector<std::span<const std::uint8_t>>& payloads() const { return payloads_; }
    void clear();
    bool empty() const { return writes_.empty() && !open_; }

private:
    enum class Append { joined, apart, corrupt };
    Append tryAppend(std::span<const std::uint8_t> packet);
    void open(std::span<const std::uint8_t> packet);
    void close();

    // Header bytes of the joined writes.
    std::vector<std::uint8_t> heads_;
    std::vector<Write> writes_;
    std::vector<std::span<const std::uint8_t>> payloads_;
    bool open_ = false;
    // The open group.
    std::span<const std::uint8_t> first_;
    std::size_t ipLength_ = 0, headers_ = 0, mss_ = 0, total_ = 0, count_ = 0;
    std::uint32_t nextSeq_ = 0;
    bool v6_ = false, closedBySize_ = false, push_ = false;
    bool firstChecked_ = false;  // the first segment's checksums verified
};

}  // namespace quilvex::tunnel::offload
