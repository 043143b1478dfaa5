#pragma once
// An error that crosses into a callback: a domain, a code and a message, as the platform's
// error objects carry them. Typed errors of a subsystem convert to this at its boundary.
#include <ostream>
#include <string>

namespace quilvex {

struct Error {
    std::string domain;
    int code = 0;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Error& e) {
        return os << e.domain << ' ' << e.code << ' ' << e.message;
    }
};

}  // namespace quilvex
