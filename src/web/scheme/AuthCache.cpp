#include "web/scheme/AuthCache.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

namespace quilvex {

std::string AuthCache::hmacSha256Hex(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(digits[mac[i] >> 4]);
        hex.push_back(digits[mac[i] & 0xF]);
    }
    return hex;
}

AuthCache::Signature AuthCache::signature(const std::string& deviceId) {
    using namespace std::chrono;
    double now = duration<double>(clock_->wallNow().time_since_epoch()).count();
    if (cachedSig_ && cachedTs_ && cachedUUID_ && *cachedUUID_ == deviceId && now < expireTime_)
        return {*cachedTs_, *cachedSig_};
    std::string ts = std::to_string(static_cast<long long>(std::trunc(now)));
    std::string sig = hmacSha256Hex(deviceId, deviceId + "|" + ts);
    cachedUUID_ = deviceId;
    cachedTs_ = ts;
    cachedSig_ = sig;
    expireTime_ = now + ttl;
    return {ts, sig};
}

}  // namespace quilvex
