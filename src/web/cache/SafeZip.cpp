#include "web/cache/SafeZip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

namespace quilvex {

namespace fs = std::filesystem;

bool isSafeZipEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        auto part = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                   : slash - start);
        if (part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

enum class EntryKind { file, directory, unsafe };

EntryKind kindOf(zip_t* za, zip_uint64_t index, const std::string& name) {
    if (!isSafeZipEntryName(name)) return EntryKind::unsafe;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        auto type = (attributes >> 16) & S_IFMT;
        // Unix archives carry the file type; only plain files and folders are ever written.
        if (type != 0 && type != S_IFREG && type != S_IFDIR) return EntryKind::unsafe;
        if (type == S_IFDIR) return EntryKind::directory;
    }
    return name.back() == '/' ? EntryKind::directory : EntryKind::file;
}

// Copies one entry into a new file; false on a read (checksum) or write error.
bool writeEntry(zip_t* za, zip_uint64_t index, const fs::path& target, mode_t mode, std::uint64_t& budget,
                std::string& error) {
    std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(za, index, 0));
    if (!in) {
        error = zip_strerror(za);
        return false;
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot create " + target.string();
        return false;
    }
    char buf[64 * 1024];
    bool ok = true;
    for (;;) {
        zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
        if (n < 0) {
            error = zip_file_strerror(in.get());
            ok = false;
            break;
        }
        if (n == 0) break;
        // Counted as written, not as the archive declares: the declared sizes are the sender's.
        if (static_cast<std::uint64_t>(n) > budget) {
            error = "the archive expands beyond its limit";
            ok = false;
            break;
        }
        budget -= static_cast<std::uint64_t>(n);
        const char* p = buf;
        auto left = static_cast<std::size_t>(n);
        while (ok && left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = "cannot write " + target.string();
                ok = false;
                break;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        if (!ok) break;
    }
    if (::close(fd) != 0 && ok) {
        error = "cannot write " + target.string();
        ok = false;
    }
    if (ok && zip_fclose(in.release()) != 0) {
        error = "damaged entry";
        ok = false;
    }
    if (!ok) ::unlink(target.c_str());
    return ok;
}

// 0755 for an entry with an execute bit in its Unix mode when asked to keep them, else 0644.
mode_t entryMode(zip_t* za, zip_uint64_t index, bool keepExecutable) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (keepExecutable && zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0)
        return 0755;
    return 0644;
}

}  // namespace

ZipExtraction extractZipSafely(const fs::path& archive, const fs::path& dir, bool keepExecutable,
                               std::uint64_t maxTotalBytes) {
    ZipExtraction result;
    std::uint64_t budget = maxTotalBytes;
    int err = 0;
    // No ZIP_CHECKCONS: it refuses ordinary streamed archives (sizes in data descriptors);
    // each entry's checksum is still verified as it is read.
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        result.error = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return result;
    }
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw) {
            result.error = zip_strerror(za.get());
            return result;
        }
        std::string name = raw;
        auto kind = kindOf(za.get(), index, name);
        if (kind == EntryKind::unsafe) {
            result.skipped.push_back(name);
            continue;
        }
        // Parent folders come only from checked names, and nothing here creates a link, so
        // no folder on the way can lead outside `dir`.
        fs::path target = dir / fs::path(name).relative_path();
        std::error_code ec;
        if (kind == EntryKind::directory) {
            fs::create_directories(target, ec);
            if (ec) {
                result.error = "cannot create " + target.string();
                return result;
            }
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            result.error = "cannot create " + target.parent_path().string();
            return result;
        }
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
            result.skipped.push_back(name);  // a repeated name: the first one stays
            continue;
        }
        if (!writeEntry(za.get(), index, target, entryMode(za.get(), index, keepExecutable), budget, result.error))
            return result;
        result.written.push_back(name);
    }
    result.ok = true;
    return result;
}

}  // namespace quilvex
