// The scheme handler's cache hit: key, hash, existence test and read of a 30 KB file.
#include "platform/Files.h"
#include "web/cache/RegularFile.h"
#include "web/cache/WvCache.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using quilvex::WvCache;

const char* kUrl = "qlvxs://service.example/wp-content/themes/quilvex/style.css?ver=6.4.2";

struct Fixture {
    fs::path root;
    std::unique_ptr<WvCache> cache;
    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "wvcache-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        cache = std::make_unique<WvCache>(root, nullptr, quilvex::SystemClock::shared());
        cache->write(kUrl, std::string(30 * 1024, 'c'));
    }
    ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CacheKeyAndHash(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(WvCache::cacheFileName(kUrl));
}
BENCHMARK(BM_CacheKeyAndHash)->Unit(benchmark::kMicrosecond);

// What the scheme handler does per hit: file name, existence test, whole read (stream).
void BM_CacheHit30KB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto file = f.cache->cacheFileURL(kUrl);
        std::error_code ec;
        if (!fs::exists(file, ec)) state.SkipWithError("missing");
        auto data = quilvex::readFile(file);
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(state.iterations() * 30 * 1024);
}
BENCHMARK(BM_CacheHit30KB)->Unit(benchmark::kMicrosecond);

// The same with the single open/fstat/read the cache and the front page server use.
void BM_CacheHit30KBDirect(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto file = f.cache->cacheFileURL(kUrl);
        std::error_code ec;
        if (!fs::exists(file, ec)) state.SkipWithError("missing");
        auto data = quilvex::readRegularFile(file);
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(state.iterations() * 30 * 1024);
}
BENCHMARK(BM_CacheHit30KBDirect)->Unit(benchmark::kMicrosecond);

// The same through WvCache::read (adds the access-time check).
void BM_CacheRead30KB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.cache->read(kUrl));
    state.SetBytesProcessed(state.iterations() * 30 * 1024);
}
BENCHMARK(BM_CacheRead30KB)->Unit(benchmark::kMicrosecond);

void BM_CacheMiss(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        std::error_code ec;
        benchmark::DoNotOptimize(fs::exists(f.cache->cacheFileURL("qlvxs://h/none.css?v=1"), ec));
    }
}
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMicrosecond);

}  // namespace
