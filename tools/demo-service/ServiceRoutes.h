#pragma once
// Routes of the servers beside the site: the host configuration API and the distribution
// folder (one server), and the DoH endpoint (a server of its own, so it can fail alone).
#include "DemoState.h"
#include "DohAnswers.h"
#include "network/http/HttpRouter.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quilvex::demo {

// GET "/api/config": the published host (the alternate one while `publishAlternateHost` is
// set). GET "/installers/macos/:file": one of `files` from `folder`, nothing else.
HttpRouter configAndDistributionRoutes(const DemoNames& names, const DemoControls& controls,
                                       std::filesystem::path folder, std::vector<std::string> files);

// POST "/dns-query" with "application/dns-message" (RFC 8484): the answer of `zone`.
HttpRouter dohRoutes(DohZone zone);

}  // namespace quilvex::demo
