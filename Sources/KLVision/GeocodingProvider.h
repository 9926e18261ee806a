#pragma once

#include "KLVision/URLSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kl {

// A recorded position, in degrees, used as it is.
struct GeocodingRequest {
    double latitude = 0;
    double longitude = 0;
};

struct GeocodingResponse {
    std::string displayName;
};

// Turns a position into a human-readable place name.
class GeocodingProvider {
public:
    virtual ~GeocodingProvider() = default;

    virtual std::string providerId() const = 0;
    // Blocks; a triggered stop token ends the wait for the service early.
    virtual GeocodingResponse geocode(const GeocodingRequest& request, std::stop_token stopToken) const = 0;
};

// Spaces the requests to a geocoding service. Each caller gets its own slot, at least the minimum
// interval after the slot before it, so callers that arrive together leave one after another.
class GeocodingRateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit GeocodingRateLimiter(Clock clock = std::chrono::steady_clock::now, Sleeper sleeper = sleepInterruptibly);

    // The one limiter of the program, which every geocoding client uses unless it is given another:
    // the public service allows one request per second from the whole application.
    static std::shared_ptr<GeocodingRateLimiter> shared();

    // The time of the last slot handed out; absent before the first.
    std::optional<std::chrono::steady_clock::time_point> lastRequestAt() const;

    // Returns when the caller may send: at once for the first slot, otherwise no earlier than
    // `minimumInterval` seconds after the previous slot. A cancelled wait ends early without an error.
    void waitForSlot(double minimumInterval, std::stop_token stopToken);

private:
    Clock clock_;
    Sleeper sleeper_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastRequestAt_;
};

// The reverse-geocoding client for a Nominatim server. One call waits for a slot of its limiter,
// then sends one GET through the shared transport and reads "display_name" from the answer.
class NominatimProvider final : public GeocodingProvider {
public:
    static constexpr std::string_view nominatimProviderId = "nominatim";
    static constexpr std::string_view defaultBaseURL = "https://nominatim.openstreetmap.org";
    static constexpr std::string_view defaultUserAgent = "kinolog/1.0 (https://kinolog.app)";

    NominatimProvider(std::string baseURL, std::string userAgent, double timeoutSeconds, double minimumIntervalSeconds,
                      std::shared_ptr<const URLSession> urlSession,
                      std::shared_ptr<GeocodingRateLimiter> limiter = GeocodingRateLimiter::shared());

    std::string providerId() const override { return std::string(nominatimProviderId); }
    const std::string& baseURL() const { return baseURL_; }
    const std::string& userAgent() const { return userAgent_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    double minimumIntervalSeconds() const { return minimumIntervalSeconds_; }
    const std::shared_ptr<GeocodingRateLimiter>& limiter() const { return limiter_; }

    // Throws the transport's errors and KLError::providerDecodeFailure for an answer without a name.
    GeocodingResponse geocode(const GeocodingRequest& request, std::stop_token stopToken) const override;

    // base + "reverse?lat=…&lon=…&format=json&zoom=10&addressdetails=1", the coordinates with six
    // decimals whatever the process locale; a base without a trailing "/" gets one.
    static std::string reverseURL(std::string_view base, double latitude, double longitude);
    // The trimmed "display_name" of the answer.
    static GeocodingResponse parseResponse(std::string_view data);

private:
    std::string baseURL_;
    std::string userAgent_;
    double timeoutSeconds_;
    double minimumIntervalSeconds_;
    std::shared_ptr<const URLSession> urlSession_;
    std::shared_ptr<GeocodingRateLimiter> limiter_;
};

// The geocoding client that needs no service: its fixed name for every position.
class MockGeocodingProvider final : public GeocodingProvider {
public:
    MockGeocodingProvider(std::string providerId, std::string fixedDisplayName);

    std::string providerId() const override { return providerId_; }
    const std::string& fixedDisplayName() const { return fixedDisplayName_; }

    GeocodingResponse geocode(const GeocodingRequest& request, std::stop_token stopToken) const override;

private:
    std::string providerId_;
    std::string fixedDisplayName_;
};

} // namespace kl
