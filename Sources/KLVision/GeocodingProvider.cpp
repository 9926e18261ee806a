/*
 * Looks up a place name for a position over HTTP and spaces those lookups in time. A lookup builds
 * its URL, takes a slot from the limiter, sends a GET through a fresh HTTPTransport and hands the
 * body to the parser, which turns bad answers into decode failures. The limiter's last slot is
 * shared by its callers and guarded by a mutex. The mock skips all of this and returns a fixed
 * name.
 */
#include "KLVision/GeocodingProvider.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/HTTPTransport.h"
#include "KLVision/JSONBody.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kl {

namespace {

// Whole nanoseconds, truncated; nothing for an interval that is not positive, and intervals beyond
// a few centuries are held there.
std::chrono::nanoseconds intervalNanoseconds(double seconds) {
    // Written as a negation so that NaN, which fails every ordered comparison, also gives zero.
    if (!(seconds > 0)) {
        return std::chrono::nanoseconds(0);
    }
    // Casting a double beyond the 64-bit range is undefined, so the value is capped first. Half
    // the range leaves room to add the interval to a time point without overflow. 1.5 seconds
    // stays far below the cap and gives 1,500,000,000.
    constexpr double longest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(std::trunc(seconds * 1e9), longest)));
}

} // namespace

GeocodingRateLimiter::GeocodingRateLimiter(Clock clock, Sleeper sleeper)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

std::shared_ptr<GeocodingRateLimiter> GeocodingRateLimiter::shared() {
    static const auto limiter = std::make_shared<GeocodingRateLimiter>();
    return limiter;
}

std::optional<std::chrono::steady_clock::time_point> GeocodingRateLimiter::lastRequestAt() const {
    std::lock_guard lock(mutex_);
    return lastRequestAt_;
}

// With an interval of 1 second, three callers arriving together at 0 s get the slots 0 s, 1 s and
// 2 s and sleep for 0, 1 and 2 seconds.
void GeocodingRateLimiter::waitForSlot(double minimumInterval, std::stop_token stopToken) {
    std::chrono::steady_clock::time_point now;
    std::chrono::steady_clock::time_point slot;
    {
        // The slot is taken before the wait, so a caller arriving meanwhile queues behind it.
        std::lock_guard lock(mutex_);
        now = clock_();
        slot = now;
        if (lastRequestAt_) {
            // After a long pause the previous slot plus the interval lies in the past, so the slot
            // is now; idle time does not build up credit for a burst.
            slot = std::max(now, *lastRequestAt_ + intervalNanoseconds(minimumInterval));
        }
        // May lie in the future. A caller whose wait is cancelled does not give the slot back.
        lastRequestAt_ = slot;
    }
    // The sleep runs after the lock is released, so other callers can reserve their slots
    // meanwhile.
    if (slot > now) {
        try {
            sleeper_(slot - now, stopToken);
        } catch (const CancellationError&) {
            // The request that follows sees the cancellation.
        }
    }
}

NominatimProvider::NominatimProvider(std::string baseURL, std::string userAgent, double timeoutSeconds,
                                     double minimumIntervalSeconds, std::shared_ptr<const URLSession> urlSession,
                                     std::shared_ptr<GeocodingRateLimiter> limiter)
    : baseURL_(std::move(baseURL)), userAgent_(std::move(userAgent)), timeoutSeconds_(timeoutSeconds),
      minimumIntervalSeconds_(minimumIntervalSeconds), urlSession_(std::move(urlSession)),
      limiter_(std::move(limiter)) {}

std::string NominatimProvider::reverseURL(std::string_view base, double latitude, double longitude) {
    std::string url(base);
    // The empty check comes first because back() on an empty string is undefined.
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    url += "reverse?lat=" + number::fixedText(latitude, 6) + "&lon=" + number::fixedText(longitude, 6) +
           "&format=json&zoom=10&addressdetails=1";
    return url;
}

GeocodingResponse NominatimProvider::geocode(const GeocodingRequest& request, std::stop_token stopToken) const {
    HTTPRequest lookup;
    lookup.url = reverseURL(baseURL_, request.latitude, request.longitude);
    lookup.method = "GET";
    lookup.timeoutInterval = timeoutSeconds_;
    lookup.setHeader("User-Agent", userAgent_);
    lookup.setHeader("Accept", "application/json");
    // One slot per call: the transport's retries are spaced by its own back-off.
    limiter_->waitForSlot(minimumIntervalSeconds_, stopToken);
    // Three attempts with a base of 0.8 mean waits of at most 0.8 and then 1.6 seconds between
    // them.
    const HTTPTransport transport(urlSession_, 3, 0.8);
    return parseResponse(transport.send(lookup, stopToken));
}

GeocodingResponse NominatimProvider::parseResponse(std::string_view data) {
    json::Value root;
    try {
        root = json::parse(data);
    } catch (const json::DecodeError&) {
        throw KLError::providerDecodeFailure("nominatim response is not valid JSON");
    }
    if (!root.is_object()) {
        throw KLError::providerDecodeFailure("nominatim response not a JSON object");
    }
    // A null or a number under this key also reads as absent, so it is reported as missing.
    const std::optional<std::string> name = jsonbody::text(root, "display_name");
    if (!name) {
        throw KLError::providerDecodeFailure("nominatim response missing 'display_name'");
    }
    // Trimming comes before the empty check, so a name of blanks is refused as well.
    std::string trimmed = text::trimmedWhitespace(*name);
    if (trimmed.empty()) {
        throw KLError::providerDecodeFailure("nominatim response has empty 'display_name'");
    }
    return GeocodingResponse{std::move(trimmed)};
}

MockGeocodingProvider::MockGeocodingProvider(std::string providerId, std::string fixedDisplayName)
    : providerId_(std::move(providerId)), fixedDisplayName_(std::move(fixedDisplayName)) {}

GeocodingResponse MockGeocodingProvider::geocode(const GeocodingRequest&, std::stop_token) const {
    return GeocodingResponse{fixedDisplayName_};
}

} // namespace kl
