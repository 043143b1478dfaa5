// quilvexctl key and conf, run as the built program.
#include "fakes/TempDir.h"
#include "tunnel-config/keys/Keys.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quilvex {
namespace {

// Result of one run: the exit status, or -1 when the shell did not exit normally, plus the full
// text written to standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Every run reuses the same three files in the fixture's temporary directory and overwrites them,
// so runs within a test must be sequential, and each run's output is read back before the next run
// starts.
class Cli : public ::testing::Test {
protected:
    testing::TempDir dir;

    // Reads the whole file through the stream buffer in binary mode, so the bytes are returned
    // exactly as written, with no line-ending translation.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The input is written to a file first, and the program then runs through the shell with all
    // three streams redirected to files, so the output is read only after the process has ended.
    // The program path and the three file paths are single-quoted, but args is spliced in as it
    // stands, so callers must quote any path they pass.
    Outcome run(const std::string& args, const std::string& input = "") {
        const auto in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
        std::ofstream(in, std::ios::binary) << input;
        const std::string cmd = std::string("'") + QUILVEX_APP_DIR + "/Contents/MacOS/quilvexctl' " + args +
                                " < '" + in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
        const int rc = std::system(cmd.c_str());
        Outcome r;
        // std::system returns a wait status, and WEXITSTATUS is meaningful only after WIFEXITED,
        // so a run killed by a signal is reported as -1.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
};

TEST_F(Cli, GenkeyAndPubkey) {
    const Outcome gen = run("key genkey");
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The 45 bytes are 44 base64 characters for 32 bytes plus one line feed; the substring below
    // drops that line feed before decoding.
    ASSERT_EQ(gen.out.size(), 45u);
    ASSERT_EQ(gen.out.back(), '\n');
    const auto priv = PrivateKey::fromBase64(gen.out.substr(0, 44));
    ASSERT_TRUE(priv.has_value());
    EXPECT_EQ(priv->rawValue()[0] & 7, 0);

    const Outcome pub = run("key pubkey", gen.out);
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, priv->derivedPublicKey().base64Text() + "\n");

    // RFC 7748's example key, without a final line feed.
    const auto alice = PrivateKey::fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    // This input has no final line feed, while the generated key above had one, so pubkey must
    // accept both forms.
    const Outcome known = run("key pubkey", alice->base64Text());
    EXPECT_EQ(known.out, PublicKey::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
                                 ->base64Text() + "\n");
}

// Every input here, a 44-character hex... no: empty text, 43 characters, two keys joined, plain
// words, a last significant character with unused bits set, and 64-character hex, must exit with 1
// and the same message, so pubkey reads base64 only.
TEST_F(Cli, PubkeyRejectsAnythingElse) {
    const std::string key = PrivateKey::generate().base64Text();
    for (const std::string& input : {std::string(), key.substr(0, 43), key + key, std::string("not a key\n"),
                                     key.substr(0, 42) + "B=", PrivateKey::generate().hexText()}) {
        const Outcome r = run("key pubkey", input);
        EXPECT_EQ(r.status, 1) << input;
        EXPECT_EQ(r.err, "error: invalid key\n") << input;
        EXPECT_EQ(r.out, "");
    }
}

// Wrong word counts and unknown subcommands exit with 2, which keeps them apart from the 1 that
// bad input gives, and they print the usage text to standard error.
TEST_F(Cli, BadArgumentsPrintUsage) {
    for (const char* args : {"key", "key genkey extra", "key nope", "conf", "conf nope", "conf check a b"}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage: quilvexctl"), std::string::npos) << args;
    }
}

// Section names and keys match in any letter case, and check prints a normalized text: canonical
// capitalization, spaces around '=', /32 added to a bare IPv4 address, and a blank line before the
// peer. One key serves as both private and public key.
TEST_F(Cli, ConfCheck) {
    const std::string priv = PrivateKey::generate().base64Text();
    const std::string text = "[interface]\nprivatekey=" + priv + "\naddress=10.0.0.2\n[peer]\npublickey=" + priv + "\n";
    const std::string normal =
        "[Interface]\nPrivateKey = " + priv + "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = " + priv + "\n";

    const Outcome fromStdin = run("conf check", text);
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(fromStdin.out, normal);

    std::ofstream(dir / "t.conf", std::ios::binary) << text;
    const Outcome fromFile = run("conf check '" + (dir / "t.conf").string() + "'");
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, normal);

    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"", "error: noInterface\n"},
        {"[Interface]\nMTU = big\n", "error: interfaceHasNoPrivateKey\n"},
        {"[Interface]\nPrivateKey = " + priv + "\nMTU = big\n", "error: interfaceHasInvalidMTU: big\n"},
        {"[Interface]\nwhat is this # really\n", "error: invalidLine: what is this # really\n"},
        // A mistyped secret is named, never echoed.
        {"[Interface]\nPrivateKey = " + priv.substr(1) + "\n", "error: interfaceHasInvalidPrivateKey: PrivateKey\n"},
    };
    // Each failing text exits with 1, writes the error's case name and payload to standard error,
    // and writes nothing to standard output.
    for (const auto& c : cases) {
        const Outcome r = run("conf check", c.text);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
        EXPECT_EQ(r.out, "");
    }

    // Neither a missing file nor a folder ends in anything but a clear error.
    std::filesystem::create_directories(dir / "folder");
    // The message after the path comes from the system and is not compared, so rfind at position 0
    // checks only the prefix.
    for (const auto& path : {dir / "absent.conf", dir / "folder"}) {
        const Outcome r = run("conf check '" + path.string() + "'");
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.err.rfind("error: cannot read " + path.string() + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace quilvex
