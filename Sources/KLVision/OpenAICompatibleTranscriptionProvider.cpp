/*
 * Uploads an audio file to a transcription endpoint as one form-data POST and turns the JSON
 * answer into a TranscriptionResponse. transcribe() drives the exchange: it fills the request, has
 * buildMultipartBody() read the file and lay out the form, sends it through the session and hands
 * a 2xx body to parseResponse(). The file is read and the URL checked before the session is
 * called, so a failure of either sends nothing. The methods only read the members set by the
 * constructor.
 */
#include "KLVision/OpenAICompatibleTranscriptionProvider.h"

#include "KLCore/Cancellation.h"
#include "KLCore/SafeFile.h"
#include "KLCore/TextUtilities.h"
#include "KLCore/Uuid.h"
#include "KLVision/HTTPTransport.h"
#include "KLVision/JSONBody.h"
#include "KLVision/VisionProvider.h"

#include <chrono>
#include <optional>

namespace kl {

namespace {

// Multipart lines end in CR LF on every platform, so a bare line feed must not take its place.
constexpr std::string_view crlf = "\r\n";

// Leaves the Content-Disposition line open, so that the caller can end it at once, as
// appendField() does, or first add a file name. The name goes in as it is, so pass fixed names
// without quotes or line ends.
void appendPartStart(std::string& body, std::string_view boundary, std::string_view name) {
    body.append("--").append(boundary).append(crlf);
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"");
}

void appendField(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
    appendPartStart(body, boundary, name);
    // The first line end closes the header line, the second makes the empty line that parts
    // headers from content, and the third puts the next boundary on a line of its own.
    body.append(crlf).append(crlf).append(value).append(crlf);
}

bool isGiven(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

} // namespace

OpenAICompatibleTranscriptionProvider::OpenAICompatibleTranscriptionProvider(
    std::string apiKey, std::string modelId, std::string baseURL, std::string providerId, double timeoutSeconds,
    std::shared_ptr<const URLSession> urlSession)
    : providerId_(std::move(providerId)), modelId_(std::move(modelId)), apiKey_(std::move(apiKey)),
      baseURL_(std::move(baseURL)), timeoutSeconds_(timeoutSeconds), urlSession_(std::move(urlSession)) {}

std::string OpenAICompatibleTranscriptionProvider::transcriptionsURL(std::string_view base) {
    return versionedEndpointURL(base, "audio/transcriptions");
}

std::string OpenAICompatibleTranscriptionProvider::buildMultipartBody(std::string_view boundary,
                                                                      const TranscriptionRequest& request) const {
    std::string body;
    appendField(body, boundary, "model", modelId_);
    appendField(body, boundary, "response_format", "json");
    if (isGiven(request.language)) {
        appendField(body, boundary, "language", *request.language);
    }
    if (isGiven(request.prompt)) {
        appendField(body, boundary, "prompt", *request.prompt);
    }
    // The audio is held whole in memory and then copied into the body, so for a moment it takes
    // its size twice.
    const std::string audio = SafeFile::readBounded(request.audioURL, maxTranscriptionAudioBytes);
    appendPartStart(body, boundary, "file");
    body.append("; filename=\"").append(request.audioURL.filename().string()).append("\"").append(crlf);
    body.append("Content-Type: ").append(request.mimeType).append(crlf).append(crlf);
    // The bytes go in raw and by length, so zero bytes within the audio do not cut it short.
    body.append(audio).append(crlf);
    body.append("--").append(boundary).append("--").append(crlf);
    return body;
}

TranscriptionResponse OpenAICompatibleTranscriptionProvider::transcribe(const TranscriptionRequest& request,
                                                                        std::stop_token stopToken) const {
    HTTPRequest upload;
    upload.url = transcriptionsURL(baseURL_);
    upload.method = "POST";
    upload.timeoutInterval = timeoutSeconds_;
    // Header and body must carry the same boundary. A random one per call is most unlikely to
    // occur in the audio, where a match would end the file part early.
    const std::string boundary = "kl-" + Uuid::random().string();
    upload.setHeader("content-type", "multipart/form-data; boundary=" + boundary);
    if (!apiKey_.empty()) {
        upload.setHeader("authorization", "Bearer " + apiKey_);
    }
    // Comes before the URL check, so an unreadable file is the error reported even when the URL is
    // unsuitable too.
    upload.body = buildMultipartBody(boundary, request);
    if (!isHTTPURL(upload.url)) {
        throw KLError::providerTransport("non-HTTP response from transcription endpoint");
    }

    // One attempt without a deadline: a long upload on a slow line, or an answer that streams in,
    // goes on as long as data moves. The time-out ends only an exchange that stalls that long.
    std::optional<std::chrono::nanoseconds> idle;
    // When the conversion gives 0, idle stays empty and the session gets neither a deadline nor an
    // idle limit.
    if (const std::uint64_t nanoseconds = HTTPTransport::deadlineNanoseconds(timeoutSeconds_); nanoseconds > 0) {
        idle = std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }
    HTTPResponse response;
    try {
        response = urlSession_->data(upload, std::nullopt, stopToken, idle);
    } catch (const URLError& error) {
        // A cancellation gets its own type, so callers can tell it from a network failure; the
        // other codes go on unchanged.
        if (error.code() == URLError::Code::cancelled) {
            throw CancellationError();
        }
        throw;
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        // Some services echo the key they refused.
        std::string text = text::isValidUTF8(response.body) ? redactingSecret(std::move(response.body), apiKey_)
                                                            : std::string("<binary>");
        throw KLError::providerHTTPError(response.statusCode, std::move(text));
    }
    return parseResponse(response.body);
}

TranscriptionResponse OpenAICompatibleTranscriptionProvider::parseResponse(std::string_view data) const {
    const json::Value root = jsonbody::parseAnswer(data);
    if (!root.is_object()) {
        throw KLError::providerDecodeFailure("transcription response not JSON object");
    }
    // Only a missing transcript is an error. An empty one passes, as a recording without speech
    // may give it.
    const std::optional<std::string> transcript = jsonbody::text(root, "text");
    if (!transcript) {
        throw KLError::providerDecodeFailure("transcription response missing 'text'");
    }
    // The model named is the configured one; the answer is not asked for it.
    return TranscriptionResponse{text::trimmedWhitespace(*transcript), modelId_, jsonbody::text(root, "language"),
                                 std::nullopt};
}

} // namespace kl
