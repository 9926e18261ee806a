#pragma once

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP exchange the model clients build on: a prepared request, its answer, the errors of the
// network layer, and the session that performs one exchange through libcurl.
namespace kl {

// One HTTP request as a client prepares it.
struct HTTPRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headerFields;
    std::string body;
    // Seconds; the transport's deadline for each attempt. 0, a negative or a non-finite value: none.
    double timeoutInterval = 60;

    // Sets a header field, replacing any earlier value of the same name (names compare without
    // regard to ASCII letter case); a new name goes last.
    void setHeader(std::string_view name, std::string value);
    // The value of a header field; absent when it was never set.
    std::optional<std::string> header(std::string_view name) const;
};

// A received HTTP answer: status code and body bytes.
struct HTTPResponse {
    std::int64_t statusCode = 0;
    std::string body;
};

// A failure of the network layer, with a code the transport decides on and the library's text.
class URLError : public PlatformError {
public:
    enum class Code {
        timedOut,
        cancelled,
        cannotConnectToHost,
        cannotFindHost,
        networkConnectionLost,
        badURL,
        other,
    };

    URLError(Code code, const std::string& localizedDescription) : PlatformError(localizedDescription), code_(code) {}

    Code code() const noexcept { return code_; }
    std::string localizedDescription() const { return what(); }

private:
    Code code_;
};

// A wait of the given length that ends early with CancellationError when the token is triggered.
using Sleeper = std::function<void(std::chrono::nanoseconds, std::stop_token)>;

// The real wait: blocks the calling thread for the duration unless the token is triggered first, and
// then throws CancellationError.
void sleepInterruptibly(std::chrono::nanoseconds duration, std::stop_token stopToken);

// Performs HTTP exchanges with libcurl: one connection per exchange, TLS verification on, only the
// http and https schemes, no proxy taken from the environment, redirects not followed. Safe to use
// from several threads at once. It also owns the waits between attempts, so that tests can replace
// them.
class URLSession {
public:
    explicit URLSession(Sleeper sleeper = sleepInterruptibly);

    // The process-wide session the clients use.
    static std::shared_ptr<const URLSession> shared();

    // One exchange. Returns the status and body of whatever HTTP answer arrives; throws URLError
    // when the exchange fails: with code timedOut when `deadline` (counted from the call) passes
    // first, or when no byte of the request or the answer has moved for `idle` (connecting counts as
    // nothing moving), and with code cancelled as soon as `stopToken` is triggered. A request's byte
    // moves when the peer acknowledges it, not when it enters the system's send queue; an answer's
    // byte moves when it arrives, whole header line or not.
    HTTPResponse data(const HTTPRequest& request, std::optional<std::chrono::nanoseconds> deadline,
                      std::stop_token stopToken, std::optional<std::chrono::nanoseconds> idle = std::nullopt) const;

    void sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) const { sleeper_(duration, stopToken); }

private:
    Sleeper sleeper_;
};

// True when the URL text starts with the scheme http or https (in any letter case).
bool isHTTPURL(std::string_view url);

// Appends one path component to a URL text, with exactly one "/" between the existing path and the
// component; a query or fragment stays at the end.
std::string appendingPathComponent(std::string_view url, std::string_view component);

// The endpoint rule of the model services: when the base URL's text ends in "/v1" or "/v1/" only
// `path` is appended, otherwise "v1/" followed by `path`.
std::string versionedEndpointURL(std::string_view base, std::string_view path);

} // namespace kl
