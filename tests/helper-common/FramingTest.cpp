// The wire both helpers and their clients speak: frames cut from bytes as they arrive, the
// size limit, and descriptors carried with a frame, over a real socket pair.
#include "Framing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quilvex::wire {
namespace {

using namespace std::chrono_literals;
using privileged::UniqueFd;

TEST(Framing, TheReaderCutsFramesAsTheBytesArrive) {
    const std::string two = lengthPrefix(3) + "abc" + lengthPrefix(0);
    struct Case {
        const char* name;
        std::size_t chunk;  // bytes appended at a time
    };
    for (const Case& c : {Case{"all at once", two.size()}, Case{"byte by byte", 1}, Case{"in threes", 3}}) {
        FrameReader reader(16);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < two.size(); at += c.chunk) {
            reader.append(two.data() + at, std::min(c.chunk, two.size() - at));
            for (auto next = reader.next(); std::holds_alternative<std::string>(next); next = reader.next())
                got.push_back(std::get<std::string>(next));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"abc", ""})) << c.name;
        EXPECT_EQ(reader.pending(), 0u) << c.name;
    }
    // A length over the limit is refused as soon as it is read, before its bytes come.
    FrameReader limited(16);
    std::string head = lengthPrefix(17);
    limited.append(head.data(), head.size());
    auto next = limited.next();
    ASSERT_TRUE(std::holds_alternative<FrameReader::TooLong>(next));
    EXPECT_EQ(std::get<FrameReader::TooLong>(next).length, 17u);
}

TEST(Framing, FieldsAndDescriptorsCrossASocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::vector<std::string> fields{"ok", std::string("x\0y", 3), ""};
    ASSERT_TRUE(sendFields(a.get(), fields, 2s, {file.get(), file.get()}));
    auto got = receiveFields(b.get(), 1024, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fields, fields);
    ASSERT_EQ(got->fds.size(), 2u);
    struct stat mine {}, theirs {};
    ASSERT_EQ(::fstat(file.get(), &mine), 0);
    ASSERT_EQ(::fstat(got->fds[0].get(), &theirs), 0);
    EXPECT_EQ(mine.st_rdev, theirs.st_rdev);
    EXPECT_EQ(::fcntl(got->fds[1].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Over the receiver's limit, cut short, or not fields: nothing.
    ASSERT_TRUE(sendFields(a.get(), {std::string(100, 'x')}, 2s));
    EXPECT_FALSE(receiveFields(b.get(), 64, 2s));
    ASSERT_TRUE(sendFrame(b.get(), std::string("\0\0\0\x09zz", 6), {}, 2s));
    EXPECT_FALSE(receiveFields(a.get(), 64, 2s));
    ASSERT_TRUE(sendFrame(a.get(), lengthPrefix(2) + "z", {}, 2s));
    a.reset();
    EXPECT_FALSE(receiveFrame(b.get(), 64, 2s));
}

TEST(Framing, DecodingRefusesATruncatedList) {
    auto bytes = encodeFields({"apply", "address"});
    EXPECT_EQ(decodeFields(bytes), (std::vector<std::string>{"apply", "address"}));
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        if (cut != 9) {
            EXPECT_FALSE(decodeFields(std::string_view(bytes).substr(0, cut))) << cut;
        }
    }
    EXPECT_EQ(decodeFields(std::string_view(bytes).substr(0, 9)), (std::vector<std::string>{"apply"}));
}

}  // namespace
}  // namespace quilvex::wire
