#pragma once
// The resolver's errors: domain, code and message as they cross into completions.
#include "platform/Error.h"

namespace quilvex::dns {

inline Error emptyResponseError() { return {"DoHError", -1, "Empty response"}; }
inline Error invalidHttpResponseError() { return {"DoHError", -2, "Invalid HTTP response"}; }
inline Error certificatePoolError() { return {"DoHError", -4, "Failed to create certificate pool"}; }
inline Error allRetriesFailedError() { return {"DoHError", -5, "All DoH retries failed"}; }
inline Error hardTimeoutError() { return {"DoHError", -1001, "Hard timeout reached"}; }
inline Error serverNotInitializedError() { return {"LocalDNSProxy", 2, "DNS server not initialized"}; }
inline Error parseError() { return {"LocalDNSProxy", 3, "Failed to parse DNS response"}; }
// The local server never answered: every DoH attempt failed or connectivity did not return.
inline Error queryTimeoutError() { return {"LocalDNSProxy", 4, "DNS query timed out"}; }
// A label longer than 63 bytes or a name longer than 255 bytes on the wire: not a valid query.
inline Error invalidDomainError() { return {"LocalDNSProxy", 5, "Invalid domain name"}; }

}  // namespace quilvex::dns
