#pragma once

#include "KLVision/URLSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace kl {

// The one sender of the model clients: sends a prepared request, retries rate-limit answers, server
// errors and transient network failures with exponential back-off, holds every attempt to the
// request's time-out as a hard deadline, and turns every failure into a KLError. Built fresh for
// every exchange; it adds nothing to the request.
class HTTPTransport {
public:
    // Rewrites the body text that goes into an HTTP error.
    using Annotate = std::function<std::string(std::int64_t status, const std::string& body)>;
    // The text of the transport error for a time-out or a cancellation.
    using DescribeTransportError = std::function<std::string(const URLError& error)>;

    // A `maxAttempts` below 1 counts as 1.
    HTTPTransport(std::shared_ptr<const URLSession> session, std::int64_t maxAttempts, double backoffBase);

    const std::shared_ptr<const URLSession>& session() const { return session_; }
    std::int64_t maxAttempts() const { return maxAttempts_; }
    double backoffBase() const { return backoffBase_; }

    // Returns the body of the first 2xx answer. 429 and 5xx answers and network failures other than
    // a time-out or a cancellation are tried again after backoffBase x 2^(attempt - 1) seconds.
    // Throws KLError::providerHTTPError for any other status (and for 429 / 5xx on the last
    // attempt), KLError::providerTransport for network failures, and CancellationError when the
    // token is triggered during a back-off wait. An empty `annotate` keeps the body as it is; an
    // empty `describeTransportError` uses the error's own description.
    std::string send(const HTTPRequest& request, std::stop_token stopToken, const Annotate& annotate = {},
                     const DescribeTransportError& describeTransportError = {}) const;

    // The per-attempt deadline for a time-out: 0 for zero, negative or non-finite seconds, otherwise
    // min(seconds, 86400) x 10^9 rounded half away from zero.
    static std::uint64_t deadlineNanoseconds(double forSeconds);

private:
    HTTPResponse dataRacingDeadline(const HTTPRequest& request, std::stop_token stopToken) const;
    void backOff(std::int64_t afterAttempt, std::stop_token stopToken) const;

    std::shared_ptr<const URLSession> session_;
    std::int64_t maxAttempts_;
    double backoffBase_;
};

namespace ProviderErrorHints {

// Appended to some HTTP 400 bodies: a model that rejects images is the usual cause.
extern const std::string_view badRequestHint;

// For status 400 whose body mentions validation, an invalid request or something unsupported
// (letter case ignored): the body followed by the hint. Any other body comes back unchanged.
std::string annotateBadRequest(std::int64_t status, const std::string& body);

} // namespace ProviderErrorHints

} // namespace kl
