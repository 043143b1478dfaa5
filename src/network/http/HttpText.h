#pragma once
// Small text helpers of the HTTP code (proxy, relay, embedded server): ASCII case folding,
// white-space trimming, header value lists, the host-name check and HTML escaping.
#include <string>
#include <string_view>
#include <vector>

namespace quilvex::httptext {

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
// Trims spaces, tabs, CR, LF, VT and FF on both ends.
std::string_view trim(std::string_view s);
// Appends the items of a comma-separated header value ("a, b,,c"), trimmed, empty ones dropped.
void appendListItems(std::string_view value, std::vector<std::string>& items);
// A DNS host name: dot-separated labels of letters, digits, "-" and "_", each 1 to 63 bytes,
// not starting or ending with "-", 253 bytes at most (one trailing dot allowed). IP addresses
// in dotted form pass too; anything with "/", "@", ":" or spaces does not.
bool isValidHostName(std::string_view host);
// Text for HTML content or a quoted attribute value: & < > " ' as character references.
std::string htmlEscape(std::string_view text);

}  // namespace quilvex::httptext
