#pragma once
// Builds ZIP archives for tests, including entries no honest archiver would write
// (absolute names, "..", symbolic links).
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quilvex::testing {

struct ZipEntry {
    std::string name;
    std::string content;
    bool symlink = false;  // content is the link target
    bool executable = false;
};

inline void writeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            throw std::runtime_error("zip_file_add failed for " + e.name);
        }
        // Stored, so a test can find and damage the bytes in the file.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        zip_uint32_t mode = e.symlink ? (S_IFLNK | 0777) : (S_IFREG | (e.executable ? 0755 : 0644));
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace quilvex::testing
