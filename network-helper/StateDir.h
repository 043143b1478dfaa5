#pragma once
// A root-owned folder the helper keeps its record in (/run/quilvex-network), and small file
// operations relative to a folder descriptor: nothing follows a symbolic link, every
// replacement is atomic (write, fsync, rename).
#include <optional>
#include <string>

namespace quilvex::nethelper {

class DirHandle {
public:
    DirHandle() = default;
    explicit DirHandle(int fd) : fd_(fd) {}
    DirHandle(DirHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DirHandle& operator=(DirHandle&& o) noexcept;
    ~DirHandle();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Opens an existing folder without following a link at its last component.
    static DirHandle open(const std::string& path);
    // Opens the helper's own folder, creating it 0700; refused unless it is a real folder
    // owned by this process's user and closed to others.
    static DirHandle openPrivate(const std::string& path);

    std::optional<std::string> read(const std::string& name, std::size_t maxBytes = 1 << 20) const;
    [[nodiscard]] bool write(const std::string& name, const std::string& bytes, unsigned mode) const;
    void remove(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    int fd_ = -1;
};

}  // namespace quilvex::nethelper
