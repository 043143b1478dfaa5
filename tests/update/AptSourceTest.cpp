// The package's apt source and what apt says of the package: the source text read back, the
// stanzas a reader must skip, apt-cache's answers, and the line that tells the user how an
// update arrives.
#include "update/AptSource.h"

#include "fakes/TempDir.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace quilvex {
namespace {

// The same file is rewritten for each case, so every case reads only its own text; an empty file
// and a missing file both give no URI.
TEST(AptSourceTest, TheInstalledSourceNamesItsRepository) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> uri;
    };
    const Case cases[] = {
        {"our own text", aptSourceText("https://dist.quilvex.example/apt"), "https://dist.quilvex.example/apt"},
        {"a disabled stanza is skipped",
         "Types: deb\nURIs: http://old.example/apt\nEnabled: no\nSuites: stable\n\n"
         "# kept\nTypes: deb\nuris: http://new.example/apt http://mirror.example/apt\nSuites: stable\n",
         "http://new.example/apt"},
        {"disabled alone", "Types: deb\nURIs: http://old.example/apt\nEnabled: no\n", std::nullopt},
        {"comments and no URIs", "# Types: deb\n# URIs: http://x.example/\n", std::nullopt},
        {"an empty file", "", std::nullopt},
    };
    // ASSERT stops the test if the write fails, so a file left over from the previous case can
    // never supply the answer.
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFileAtomically(dir / "quilvex.sources", c.text));
        EXPECT_EQ(aptSourceURI(dir / "quilvex.sources"), c.uri) << c.name;
    }
    EXPECT_EQ(aptSourceURI(dir / "missing.sources"), std::nullopt);
    // Each search is wrapped in newlines, so it matches whole lines, and Suites must come directly
    // before Components.
    const std::string text = aptSourceText("http://127.0.0.1:8080/apt");
    EXPECT_NE(text.find("\nSigned-By: /usr/share/keyrings/quilvex-archive-keyring.gpg\n"), std::string::npos);
    EXPECT_NE(text.find("\nSuites: stable\nComponents: main\n"), std::string::npos);
}

TEST(AptSourceTest, AptCachePolicyTellsWhatIsWaiting) {
    struct Case {
        const char* name;
        const char* output;
        std::optional<std::pair<std::string, std::string>> policy;  // installed, candidate
        bool waiting;
    };
    // "(none)" reads as an empty string. An empty installed version with a candidate counts as
    // waiting, while an empty candidate never does. Empty output means the package is unknown and
    // gives no policy at all.
    const Case cases[] = {
        {"newer in the repository",
         "quilvex:\n  Installed: 1.0-1\n  Candidate: 1.0.1-1\n  Version table:\n     1.0.1-1 500\n"
         " *** 1.0-1 100\n        100 /var/lib/dpkg/status\n",
         std::pair{"1.0-1", "1.0.1-1"}, true},
        {"up to date", "quilvex:\n  Installed: 1.0-1\n  Candidate: 1.0-1\n", std::pair{"1.0-1", "1.0-1"}, false},
        {"not installed", "quilvex:\n  Installed: (none)\n  Candidate: 1.0-1\n", std::pair{"", "1.0-1"}, true},
        {"known to no list", "quilvex:\n  Installed: 1.0-1\n  Candidate: (none)\n", std::pair{"1.0-1", ""}, false},
        {"unknown package", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto policy = parseAptPolicy(c.output);
        // Checked before the loop reads through c.policy, so a case that expects no policy never
        // dereferences an empty optional.
        ASSERT_EQ(policy.has_value(), c.policy.has_value()) << c.name;
        if (!policy) continue;
        EXPECT_EQ(policy->installed, c.policy->first) << c.name;
        EXPECT_EQ(policy->candidate, c.policy->second) << c.name;
        EXPECT_EQ(policy->upgradeWaiting(), c.waiting) << c.name;
    }
}

TEST(AptSourceTest, TheUserIsToldHowTheUpdateArrives) {
    // rfind with position 0 tests for a prefix: with no source URI, the message starts with "by
    // hand".
    EXPECT_EQ(howPackageUpdatesArrive(std::nullopt, true).rfind("by hand", 0), 0u);
    auto desktop = howPackageUpdatesArrive("https://dist.quilvex.example/apt", true);
    EXPECT_NE(desktop.find("https://dist.quilvex.example/apt"), std::string::npos);
    EXPECT_NE(desktop.find("software updater"), std::string::npos);
    // With false the wording gives the apt command and leaves out the software updater that the
    // true wording mentions.
    auto terminal = howPackageUpdatesArrive("https://dist.quilvex.example/apt", false);
    EXPECT_NE(terminal.find("sudo apt update && sudo apt upgrade"), std::string::npos);
    EXPECT_EQ(terminal.find("software updater"), std::string::npos);
}

}  // namespace
}  // namespace quilvex
