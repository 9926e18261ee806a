/*
 * Uploads an audio file to the Deepgram listen endpoint and turns the answer into a transcript
 * with speaker turns. transcribe builds the address with listenURL, reads the whole file into
 * memory, sends it through the transport and passes the answer to parseResponse. That walks down
 * to the first alternative of the first channel and lets speakerTurns merge its words. The model
 * and language in the result come from the configuration and the request, not from the answer.
 */
#include "KLVision/DeepgramProvider.h"

#include "KLCore/SafeFile.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/HTTPTransport.h"
#include "KLVision/JSONBody.h"
#include "KLVision/VisionProvider.h"

#include <utility>

namespace kl {

namespace {

// Explicit ranges keep the test independent of the locale, and bytes of multi-byte UTF-8
// characters fall outside them, so they get encoded.
bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A query name or value with every byte but the unreserved characters percent-encoded.
std::string queryEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // char may be signed, and a negative value would give a negative index into the digit
            // table. As an unsigned byte, 0xC3 becomes "%C3" and a space becomes "%20".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

// The words of one speaker in a row.
struct OpenTurn {
    std::int64_t speaker;
    double start;
    double end;
    std::string text;

    // Callable only on an rvalue, so the caller has to write std::move and shows that the turn is
    // finished.
    TranscriptSpeakerTurn closed() && { return TranscriptSpeakerTurn{speaker, start, end, Text(text)}; }
};

std::vector<TranscriptSpeakerTurn> speakerTurns(const json::Value& words) {
    std::vector<TranscriptSpeakerTurn> turns;
    std::optional<OpenTurn> open;
    for (const json::Value& word : words) {
        const std::optional<std::string> text = jsonbody::text(word, "word");
        const auto start = word.find("start");
        const auto end = word.find("end");
        // A word without text or without numeric times is dropped and does not end the open turn,
        // so the words around it can still be merged.
        if (word.empty() || !text || start == word.end() || !start->is_number() || end == word.end() ||
            !end->is_number()) {
            continue;
        }
        // A word without a speaker label counts as speaker 0, so an answer with no labels at all
        // becomes one single turn.
        const std::int64_t speaker = jsonbody::integer(word, "speaker").value_or(0);
        if (open && open->speaker == speaker) {
            open->text += " " + *text;
            // Only the end moves; the start stays that of the turn's first word.
            open->end = end->get<double>();
            continue;
        }
        if (open) {
            turns.push_back(std::move(*open).closed());
        }
        open = OpenTurn{speaker, start->get<double>(), end->get<double>(), *text};
    }
    // A turn is stored in the loop only when another speaker follows, so the last one has to be
    // stored here. With no usable word, nothing is open and the list stays empty.
    if (open) {
        turns.push_back(std::move(*open).closed());
    }
    return turns;
}

} // namespace

DeepgramTranscriptionProvider::DeepgramTranscriptionProvider(std::string apiKey, std::string modelId,
                                                             std::string baseURL, double timeoutSeconds,
                                                             std::shared_ptr<const URLSession> urlSession)
    : modelId_(std::move(modelId)), apiKey_(std::move(apiKey)), baseURL_(std::move(baseURL)),
      timeoutSeconds_(timeoutSeconds), urlSession_(std::move(urlSession)) {}

std::string DeepgramTranscriptionProvider::listenURL(std::string_view base, std::string_view model,
                                                     const std::optional<std::string>& language) {
    std::string url(base);
    // Without this, a base ending in "/" would give "//v1/listen". Only one slash is removed.
    if (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += "/v1/listen";
    // The query is replaced; what the base carried after a "?" or "#" does not reach the service.
    const std::size_t schemeEnd = url.find("://");
    const std::size_t suffix = url.find_first_of("?#", schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
    if (suffix != std::string::npos) {
        url.erase(suffix);
    }
    // The pairs hold views, not copies: the model and language must outlive the loop below, which
    // they do because they belong to the caller.
    std::vector<std::pair<std::string_view, std::string_view>> items = {
        {"model", model}, {"diarize", "true"}, {"punctuate", "true"}, {"smart_format", "true"}};
    if (language && !language->empty()) {
        items.emplace_back("language", *language);
    }
    // The first item follows "?", each later one "&", as in "?model=m&diarize=true".
    char separator = '?';
    for (const auto& [name, value] : items) {
        url += separator;
        url += queryEncoded(name) + "=" + queryEncoded(value);
        separator = '&';
    }
    return url;
}

TranscriptionResponse DeepgramTranscriptionProvider::transcribe(const TranscriptionRequest& request,
                                                                std::stop_token stopToken) const {
    HTTPRequest upload;
    upload.url = listenURL(baseURL_, modelId_, request.language);
    upload.method = "POST";
    upload.timeoutInterval = timeoutSeconds_;
    if (!apiKey_.empty()) {
        upload.setHeader("authorization", "Token " + apiKey_);
    }
    upload.setHeader("content-type", request.mimeType);
    // Reads the file before the transport exists, so a read error costs no request. The limit
    // bounds the memory that the body can take.
    upload.body = SafeFile::readBounded(request.audioURL, maxTranscriptionAudioBytes);

    const HTTPTransport transport(urlSession_, 3, 0.8);
    const std::string body = transport.send(
        upload, stopToken,
        // Some services echo the key they refused.
        [this](std::int64_t, const std::string& errorBody) { return redactingSecret(errorBody, apiKey_); },
        [](const URLError& error) { return "Deepgram /v1/listen: " + error.localizedDescription(); });
    ParsedResponse parsed = parseResponse(body);
    return TranscriptionResponse{text::trimmedWhitespace(parsed.text), modelId_, request.language,
                                 std::move(parsed.speakers)};
}

DeepgramTranscriptionProvider::ParsedResponse DeepgramTranscriptionProvider::parseResponse(std::string_view data) {
    const json::Value root = jsonbody::parseAnswer(data);
    if (!root.is_object()) {
        throw KLError::providerDecodeFailure("Deepgram response is not a JSON object");
    }
    // Gives null for a missing list, an empty one or one holding anything but objects, even when
    // its first element is an object. The empty test must come before front(), which needs an
    // element. The pointer leads into root and is valid only while root lives.
    const auto firstObject = [](const json::Value& parent, std::string_view key) -> const json::Value* {
        const json::Value* list = jsonbody::array(parent, key);
        return list != nullptr && !list->empty() && jsonbody::isArrayOfObjects(*list) ? &list->front() : nullptr;
    };
    const json::Value* results = jsonbody::object(root, "results");
    // A null at one level is carried on to the next, so a gap at any depth ends in the single
    // error below.
    const json::Value* channel = results != nullptr ? firstObject(*results, "channels") : nullptr;
    const json::Value* alternative = channel != nullptr ? firstObject(*channel, "alternatives") : nullptr;
    if (alternative == nullptr) {
        throw KLError::providerDecodeFailure("Deepgram response missing results.channels[0].alternatives[0]");
    }
    // A missing transcript becomes an empty text and not an error; likewise, missing or malformed
    // words only leave the speakers empty.
    ParsedResponse parsed{jsonbody::text(*alternative, "transcript").value_or(""), {}};
    if (const json::Value* words = jsonbody::array(*alternative, "words");
        words != nullptr && jsonbody::isArrayOfObjects(*words)) {
        parsed.speakers = speakerTurns(*words);
    }
    return parsed;
}

} // namespace kl
