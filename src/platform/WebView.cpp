/*
 * Looks up and replaces header fields in an ordered list whose names may repeat, comparing names
 * without regard to case.
 */
#include "platform/WebView.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace quilvex {

std::optional<std::string> headerValue(const HeaderFields& fields, std::string_view name) {
    for (const auto& [k, v] : fields)
        if (boost::algorithm::iequals(k, name)) return v;
    return std::nullopt;
}

void setHeader(HeaderFields& fields, const std::string& name, const std::string& value) {
    // Erasing every match and then appending moves the field to the end, under the caller's
    // spelling of the name.
    std::erase_if(fields, [&](const auto& f) { return boost::algorithm::iequals(f.first, name); });
    fields.emplace_back(name, value);
}

}  // namespace quilvex
