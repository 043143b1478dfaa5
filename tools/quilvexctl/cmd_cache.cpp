// quilvexctl cache: the web content cache's naming, for looking into the cache folder.
#include "Command.h"

#include "web/cache/WvCache.h"

namespace quilvexctl {
namespace {

int cacheMain(const Args& args) {
    Options opts(args, {}, {});
    if (!opts.ok || opts.positional.size() != 2 || opts.positional[0] != "key") return usageError("cache");
    std::cout << quilvex::WvCache::cacheFileName(opts.positional[1]) << "\n";
    return 0;
}

}  // namespace

QUILVEXCTL_GROUP("cache",
                 "quilvexctl cache key URL     print the cache file name of a URL (SHA-256 of its path and query)",
                 cacheMain);

}  // namespace quilvexctl
