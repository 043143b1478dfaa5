#include "app/production/FrontEnds.h"

namespace quilvex {

FrontEnds makeFrontEnds(Platform& platform, ProcessState& state, FrontEndParts parts) {
    FrontEnds f;
    // Each reaches the other: the web front end's factory exists only once the tunnel front
    // end's monitor service does, so the tunnel front end reads it through this cell.
    auto webFrontEnd = std::make_shared<std::function<std::shared_ptr<WebFrontEnd>()>>();
    NetworkStatus* network = parts.ports.network;
    f.tunnel = TunnelFrontEnd::create(platform, state, parts.ui, parts.alertWindow,
                                      [webFrontEnd] { return (*webFrontEnd)(); }, std::move(parts.ports));
    f.connectionMonitor = f.tunnel->connectionMonitor();
    WebFrontEndWiring wiring;
    wiring.ui = std::move(parts.ui);
    wiring.alertWindow = std::move(parts.alertWindow);
    wiring.note = std::move(parts.note);
    wiring.cache = std::move(parts.cache);
    wiring.frontPage = std::move(parts.frontPage);
    wiring.serverAlias = std::move(parts.serverAlias);
    wiring.connectionMonitor = f.connectionMonitor;
    wiring.tunnelsManager = [weak = std::weak_ptr<TunnelFrontEnd>(f.tunnel)] {
        auto tunnel = weak.lock();
        return tunnel ? tunnel->tunnelsManager() : nullptr;
    };
    wiring.resolveName = std::move(parts.resolveName);
    wiring.network = network;
    f.makeWebFrontEnd = makeWebFrontEndFactory(platform, state, std::move(wiring));
    *webFrontEnd = f.makeWebFrontEnd;
    f.statusUI = f.tunnel->statusUI();
    return f;
}

}  // namespace quilvex
