#pragma once
// The platform's exception type: raised by the web engine adapter when a URL scheme task is
// answered after it has already finished or was stopped. The exception guard of the
// application shell (ExceptionCatcher) swallows exactly this type.
#include <stdexcept>
#include <string>

namespace quilvex {

class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace quilvex
