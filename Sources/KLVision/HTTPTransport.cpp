/*
 * Sends one HTTP request through a session, trying again after failures that may pass, and returns
 * the body or throws. The send loop gives each attempt to the deadline helper and sleeps in the
 * back-off helper between attempts. The transport's own members stay unchanged while sending, so
 * attempts share nothing but the last error text. The hint function at the end has the shape of
 * the annotate callback and can be passed as one.
 */
#include "KLVision/HTTPTransport.h"

#include "KLCore/TextUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

namespace kl {

// At least one attempt is kept so that the send loop runs.
HTTPTransport::HTTPTransport(std::shared_ptr<const URLSession> session, std::int64_t maxAttempts, double backoffBase)
    : session_(std::move(session)), maxAttempts_(std::max<std::int64_t>(maxAttempts, 1)), backoffBase_(backoffBase) {}

std::uint64_t HTTPTransport::deadlineNanoseconds(double forSeconds) {
    if (!std::isfinite(forSeconds) || forSeconds <= 0) {
        return 0;
    }
    // The cap of one day gives at most 8.64 x 10^13, which also fits the signed type the caller
    // casts to.
    return static_cast<std::uint64_t>(std::llround(std::min(forSeconds, 86400.0) * 1e9));
}

HTTPResponse HTTPTransport::dataRacingDeadline(const HTTPRequest& request, std::stop_token stopToken) const {
    const double seconds = request.timeoutInterval;
    // A time-out that is zero, negative or not finite means no deadline, not a deadline of zero,
    // which would leave the attempt no time.
    if (!std::isfinite(seconds) || seconds <= 0) {
        return session_->data(request, std::nullopt, stopToken);
    }
    // Each attempt gets the full time-out again, so a call can last several time-outs plus the
    // waits.
    const auto deadline = std::chrono::nanoseconds(static_cast<std::int64_t>(deadlineNanoseconds(seconds)));
    return session_->data(request, deadline, stopToken);
}

void HTTPTransport::backOff(std::int64_t afterAttempt, std::stop_token stopToken) const {
    // The wait doubles per attempt: a base of 0.8 gives 0.8, 1.6 and 3.2 seconds after attempts 1,
    // 2 and 3.
    const double nanoseconds = std::trunc(backoffBase_ * std::ldexp(1.0, static_cast<int>(afterAttempt - 1)) * 1e9);
    if (!(nanoseconds > 0)) {
        return;
    }
    // A high attempt number can push the product past the 64-bit range or to infinity, so it is
    // capped before the cast.
    constexpr double longest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    session_->sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(nanoseconds, longest))), stopToken);
}

std::string HTTPTransport::send(const HTTPRequest& request, std::stop_token stopToken, const Annotate& annotate,
                                const DescribeTransportError& describeTransportError) const {
    // The session speaks HTTP only: any other scheme could never give an HTTP answer.
    if (!isHTTPURL(request.url)) {
        throw KLError::providerTransport("non-HTTP response");
    }
    std::optional<std::string> lastError;
    for (std::int64_t attempt = 1; attempt <= maxAttempts_; ++attempt) {
        try {
            HTTPResponse response = dataRacingDeadline(request, stopToken);
            const std::int64_t status = response.statusCode;
            // On the last attempt these statuses fall through to the error below, so the caller
            // gets the real status and body.
            if ((status == 429 || (status >= 500 && status <= 599)) && attempt < maxAttempts_) {
                backOff(attempt, stopToken);
                continue;
            }
            if (status >= 200 && status <= 299) {
                return std::move(response.body);
            }
            // Keeps the error text valid UTF-8; annotate then sees the placeholder instead of the
            // raw bytes.
            std::string text = text::isValidUTF8(response.body) ? std::move(response.body) : "<binary>";
            throw KLError::providerHTTPError(status, annotate ? annotate(status, text) : text);
        } catch (const KLError&) {
            // Must come before the broader handlers, so that the status error thrown above ends
            // the loop instead of being retried.
            throw;
        } catch (const URLError& error) {
            if (error.code() == URLError::Code::timedOut || error.code() == URLError::Code::cancelled) {
                throw KLError::providerTransport(describeTransportError ? describeTransportError(error)
                                                                        : error.localizedDescription());
            }
            // Overwritten by later failures; the final error carries the text of the latest one.
            lastError = error.localizedDescription();
        } catch (const std::bad_alloc&) {
            throw; // no retry finds memory the system refused; the job says memory ran short
        } catch (const std::exception& error) {
            lastError = error.what();
        }
        if (attempt < maxAttempts_) {
            backOff(attempt, stopToken);
        }
    }
    // Reached when the last attempt ended in a caught exception; a bad status on that attempt has
    // already thrown.
    throw KLError::providerTransport(lastError.value_or("no attempt was made"));
}

namespace ProviderErrorHints {

const std::string_view badRequestHint =
    "\n\nHint: HTTP 400 from a custom OpenAI-compatible endpoint usually means the model doesn't accept image "
    "inputs. Confirm the model is vision-capable \u2014 e.g., for Qwen use 'Qwen2.5-VL' or 'Qwen3-VL' (not the base "
    "text-only Qwen2/Qwen3 models). For Llama use 'llama-3.2-90b-vision', and for LLaVA use 'llava' (Ollama). "
    "Text-only models will reject the image content blocks we send.";

std::string annotateBadRequest(std::int64_t status, const std::string& body) {
    if (status != 400) {
        return body;
    }
    // The lower-case copy serves the search alone; the returned body keeps its letters.
    // "Unsupported content" thus matches "unsupported".
    const std::string lower = text::lowercased(body);
    for (const std::string_view keyword : {"validation", "invalid_request", "invalid request", "unsupported"}) {
        if (lower.find(keyword) != std::string::npos) {
            return body + std::string(badRequestHint);
        }
    }
    return body;
}

} // namespace ProviderErrorHints

} // namespace kl
