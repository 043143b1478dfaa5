#pragma once
// Recording fakes of every service the application shell calls: each call appends one line
// to a shared journal, so a test can assert the exact order across services.
#include "app/Services.h"

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quilvex::testing {

struct Journal {
    std::vector<std::string> calls;
    void add(std::string c) { calls.push_back(std::move(c)); }
    std::size_t count(const std::string& c) const {
        std::size_t n = 0;
        for (const auto& x : calls) n += x == c;
        return n;
    }
};

struct FakeTunnelsManager final : TunnelList {
    explicit FakeTunnelsManager(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    std::shared_ptr<Journal> journal;
    std::vector<TunnelStatus> tunnels;
    std::size_t numberOfTunnels() const override { return tunnels.size(); }
    TunnelStatus tunnelStatus(std::size_t i) const override { return tunnels.at(i); }
    void clearActivationDelegate() override { journal->add("tunnels.clearActivationDelegate"); }
};

struct RecordingServices {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeTunnelsManager> manager = std::make_shared<FakeTunnelsManager>(journal);
    // What the tunnels manager factory answers; the completion is held until the test calls it.
    std::function<void(TunnelsManagerFactory::Result)> pendingLoad;
    std::optional<std::string> storedAlias;
    std::vector<std::string> helperAnswers;  // answers of successive installHelper calls
    int webFrontEndsMade = 0;

    AppServices make();
    // Delivers the tunnel list (or an error) to the waiting completion.
    void loadSucceeds() { std::exchange(pendingLoad, nullptr)(manager); }
    void loadFails(Error e) { std::exchange(pendingLoad, nullptr)(e); }
};

}  // namespace quilvex::testing
