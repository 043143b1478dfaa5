/*
 * Builds the release folder the client's updater reads. prepareDistribution takes the built
 * bundle's version from Info.plist and raises it with nextVersion. It zips the bundle with that
 * higher version written into the archive's Info.plist, then writes a signed "latest.info" naming
 * the archive. A hidden stamp file holds a digest of the bundle's paths, sizes and times plus the
 * archive name. While that stamp matches and the archive exists, the zip is kept and only the info
 * line is re-signed.
 */
#include "Distribution.h"

#include "DemoPki.h"
#include "platform/Digest.h"
#include "platform/Files.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace quilvex::demo {
namespace fs = std::filesystem;

namespace {

// How long a signed "latest.info" is believed.
constexpr auto kLineValidity = std::chrono::hours(24 * 30);

constexpr std::string_view kVersionKey = "<key>CFBundleShortVersionString</key>";

[[noreturn]] void distributionFail(const std::string& what) { throw std::runtime_error("distribution: " + what); }

// The <string> value after the version key: its offset and length in `plist`.
std::pair<std::size_t, std::size_t> versionValue(const std::string& plist) {
    auto key = plist.find(kVersionKey);
    // Only the first <string> after the key is taken, so the value must follow the key directly,
    // as Info.plist lays it out.
    if (key == std::string::npos) distributionFail("Info.plist has no CFBundleShortVersionString");
    auto open = plist.find("<string>", key);
    auto close = plist.find("</string>", open);
    if (open == std::string::npos || close == std::string::npos) distributionFail("Info.plist version is not a string");
    open += std::strlen("<string>");
    return {open, close - open};
}

// What identifies the bundle's content cheaply: every file's path, size and time.
std::string bundleFingerprint(const fs::path& bundleDir) {
    // Only the listing is hashed, not file contents, so a change that keeps a file's size and time
    // goes unnoticed.
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(bundleDir)) {
        if (!e.is_regular_file()) continue;
        auto time = e.last_write_time().time_since_epoch().count();
        text += fs::relative(e.path(), bundleDir).string() + " " + std::to_string(e.file_size()) + " " +
                std::to_string(time) + "\n";
    }
    return sha256Hex(text);
}

// zip_discard drops the archive without writing it. The guard discards on any failure before
// zip_close succeeds.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

void writeArchive(const fs::path& bundleDir, const fs::path& archive, const std::string& plistText) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!zip) distributionFail("cannot create " + archive.string());
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(bundleDir)) entries.push_back(e.path());
    // Sorted paths give the archive a stable order that does not depend on the order the directory
    // iterator returns.
    std::sort(entries.begin(), entries.end());
    const std::string top = bundleDir.filename().string();
    const fs::path plistPath = bundleDir / "Contents" / "Info.plist";
    // The Unix mode goes into the high 16 bits of the external attributes, so executables in the
    // bundle keep their x bits when the archive is unpacked.
    auto addMode = [&](zip_int64_t index, const fs::path& p) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0)
            zip_file_set_external_attributes(zip.get(), zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(st.st_mode) << 16);
    };
    auto dirIndex = zip_dir_add(zip.get(), top.c_str(), ZIP_FL_ENC_UTF_8);
    if (dirIndex < 0) distributionFail("cannot add " + top);
    addMode(dirIndex, bundleDir);
    for (const auto& p : entries) {
        std::string name = top + "/" + fs::relative(p, bundleDir).string();
        // symlink_status does not follow links, so a link is skipped instead of having its target
        // archived.
        auto status = fs::symlink_status(p);
        zip_int64_t index = -1;
        if (fs::is_directory(status)) {
            index = zip_dir_add(zip.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
        } else if (fs::is_regular_file(status)) {
            zip_source_t* src = nullptr;
            // Info.plist is taken from the edited text rather than from disk, so the archive
            // announces the offered version while the bundle on disk keeps its own.
            if (p == plistPath) {
                // zip_close reads the buffer later; libzip frees it (freep = 1).
                void* copy = std::malloc(plistText.size());
                std::memcpy(copy, plistText.data(), plistText.size());
                src = zip_source_buffer(zip.get(), copy, plistText.size(), 1);
            } else {
                src = zip_source_file(zip.get(), p.c_str(), 0, -1);
            }
            if (!src) distributionFail("cannot read " + p.string());
            index = zip_file_add(zip.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // On failure the archive never took ownership of the source, so it is freed here.
            if (index < 0) zip_source_free(src);
            else zip_set_file_compression(zip.get(), zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
        } else {
            continue;  // a bundle holds no links or devices
        }
        if (index < 0) distributionFail("cannot add " + name);
        addMode(index, p);
    }
    if (zip_close(zip.get()) != 0) distributionFail("cannot write " + archive.string() + ": " + zip_strerror(zip.get()));
    // zip_close has already freed the archive. Releasing it keeps the guard from discarding freed
    // memory. When zip_close fails, the handle stays valid and the guard discards it.
    zip.release();
}

}  // namespace

std::string nextVersion(const std::string& version) {
    std::vector<unsigned long> parts;
    for (std::size_t at = 0; at <= version.size();) {
        auto dot = version.find('.', at);
        std::string piece = version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (!piece.empty() && std::all_of(piece.begin(), piece.end(), ::isdigit)) parts.push_back(std::stoul(piece));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    while (parts.size() < 3) parts.push_back(0);
    parts.resize(3);
    ++parts[2];
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

Release prepareDistribution(const fs::path& bundleDir, const fs::path& folder, const fs::path& signingKey) {
    auto plist = readFile(bundleDir / "Contents" / "Info.plist");
    if (!plist) distributionFail("no bundle at " + bundleDir.string() + " (build the client first)");
    auto [at, len] = versionValue(*plist);
    Release r;
    r.bundleVersion = plist->substr(at, len);
    r.version = nextVersion(r.bundleVersion);
    r.archiveName = "quilvex-v" + r.version + ".zip";
    r.folder = folder;

    std::error_code ec;
    fs::create_directories(folder, ec);
    // The archive name is part of the fingerprint, so a new bundle version forces a rebuild even
    // when the file listing matches.
    const std::string fingerprint = bundleFingerprint(bundleDir) + " " + r.archiveName;
    const fs::path stamp = folder / ".bundle-fingerprint";
    const fs::path archive = folder / r.archiveName;
    bool current = readFile(stamp) == fingerprint && fs::exists(archive);
    if (!current) {
        // Older archives are removed so the folder offers only the current release. The ".partial"
        // file has another extension and survives this loop.
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".zip") fs::remove(e.path(), ec);
        std::string newPlist = *plist;
        newPlist.replace(at, len, r.version);
        // The archive is built under a temporary name and renamed, so the final name never refers
        // to a half-written zip.
        const fs::path partial = folder / (r.archiveName + ".partial");
        writeArchive(bundleDir, partial, newPlist);
        fs::rename(partial, archive);
    }
    auto bytes = readFile(archive);
    if (!bytes) distributionFail("cannot read " + archive.string());
    // Signed afresh at every start: the line's expiry runs from now.
    auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() + kLineValidity).time_since_epoch())
                       .count();
    // The signed line reads "<sha256 hex> <archive name> size=<bytes> expires=<unix seconds>"
    // followed by a line break.
    std::string info = sha256Hex(*bytes) + " " + r.archiveName + " size=" + std::to_string(bytes->size()) +
                       " expires=" + std::to_string(expires) + "\n";
    // The stamp is written last. When an earlier write fails, the old stamp stays and the next
    // start rebuilds.
    if (!writeFileAtomically(folder / "latest.info", info) ||
        !writeFileAtomically(folder / "latest.info.sig", signEd25519Base64(signingKey, info)) ||
        !writeFileAtomically(stamp, fingerprint))
        distributionFail("cannot write into " + folder.string());
    return r;
}

}  // namespace quilvex::demo
