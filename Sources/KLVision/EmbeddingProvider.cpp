/*
 * Gets embedding vectors from one of two kinds of server and checks the shape of the answers. The
 * batch embed chooses by backend: one request for all texts, or one request per text in a loop.
 * Both ways build a JSON body, go through send, which adds the key and runs the transport, and
 * convert the numbers with toFloats. Vectors match their texts by position alone, so both ways
 * have to keep the order and the count.
 */
#include "KLVision/EmbeddingProvider.h"

#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLVision/HTTPTransport.h"
#include "KLVision/JSONBody.h"
#include "KLVision/VisionProvider.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace kl {

namespace {

// Numbers (true and false as 1 and 0) become the nearest 32-bit float, beyond its range an
// infinity; any other element becomes 0. The vector keeps the array's length.
std::vector<float> toFloats(const json::Value& array) {
    std::vector<float> out;
    out.reserve(array.size());
    for (const json::Value& element : array) {
        // Booleans need their own branch, because the number test does not accept them and true
        // would end up as 0. The array [0.5, true, null, 1e39] becomes 0.5, 1, 0 and infinity.
        if (element.is_boolean()) {
            out.push_back(element.get<bool>() ? 1.0F : 0.0F);
        } else if (element.is_number()) {
            const double value = element.get<double>();
            // Halfway between the largest float and 2^128 and beyond, rounding gives an infinity.
            constexpr double overflow = 0x1.ffffffp127;
            // Converting a double beyond the float range is undefined in C++, so such values are
            // replaced before the cast: 1e39 becomes infinity and -1e39 negative infinity.
            if (std::fabs(value) >= overflow) {
                constexpr float infinity = std::numeric_limits<float>::infinity();
                out.push_back(value > 0 ? infinity : -infinity);
            } else {
                out.push_back(static_cast<float>(value));
            }
        } else {
            // A placeholder keeps the later numbers at their own positions; skipping the element
            // would shift them and shorten the vector.
            out.push_back(0.0F);
        }
    }
    return out;
}

} // namespace

EmbeddingProvider::EmbeddingProvider(Backend backend, std::string baseURL, std::string model, std::string apiKey,
                                     double timeoutSeconds, std::shared_ptr<const URLSession> session)
    : backend_(backend), baseURL_(std::move(baseURL)), model_(std::move(model)), apiKey_(std::move(apiKey)),
      timeoutSeconds_(timeoutSeconds), session_(std::move(session)) {}

std::string EmbeddingProvider::embeddingsURL(std::string_view base) { return versionedEndpointURL(base, "embeddings"); }

std::string EmbeddingProvider::ollamaURL(std::string_view base) {
    return appendingPathComponent(appendingPathComponent(base, "api"), "embeddings");
}

std::vector<std::vector<float>> EmbeddingProvider::embed(const std::vector<std::string>& texts,
                                                         std::stop_token stop) const {
    // Must come before the choice of backend, otherwise the batch endpoint would be sent an empty
    // input list.
    if (texts.empty()) {
        return {};
    }
    if (backend_ == Backend::openAICompatible) {
        return embedBatchOpenAI(texts, stop);
    }
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    // Strictly one request after another: a local server embeds one text at a time anyway.
    for (const std::string& text : texts) {
        // An exception here leaves the function and drops the vectors already received, so the
        // caller gets all of them or none.
        vectors.push_back(embedOneOllama(text, stop));
    }
    return vectors;
}

std::vector<float> EmbeddingProvider::embed(const std::string& text, std::stop_token stop) const {
    // Naming the vector type selects the batch overload instead of this one. front() needs at
    // least one element, and the batch call returns exactly one vector for one text or throws.
    return embed(std::vector<std::string>{text}, stop).front();
}

// Takes the request by value, so the key header goes onto this function's own copy. Both backends
// pass through here and so share the same key handling and retry settings.
std::string EmbeddingProvider::send(HTTPRequest request, std::stop_token stop) const {
    if (!apiKey_.empty()) {
        request.setHeader("authorization", "Bearer " + apiKey_);
    }
    const HTTPTransport transport(session_, 3, 0.8);
    // Some services echo the key they refused; it never reaches an error text.
    return transport.send(request, stop,
                          [this](std::int64_t, const std::string& body) { return redactingSecret(body, apiKey_); });
}

std::vector<float> EmbeddingProvider::embedOneOllama(const std::string& text, std::stop_token stop) const {
    const json::Value body = {{"model", model_}, {"prompt", text}};
    const json::Value root =
        jsonbody::parseAnswer(send(jsonbody::jsonPostRequest(ollamaURL(baseURL_), timeoutSeconds_, body), stop));
    if (!root.is_object()) {
        throw KLError::providerDecodeFailure("embeddings response not a JSON object");
    }
    // Only the presence of the array is checked: an empty one gives an empty vector, and elements
    // that are not numbers become 0.
    const json::Value* embedding = jsonbody::array(root, "embedding");
    if (embedding == nullptr) {
        throw KLError::providerDecodeFailure("embeddings response missing 'embedding'");
    }
    return toFloats(*embedding);
}

std::vector<std::vector<float>> EmbeddingProvider::embedBatchOpenAI(const std::vector<std::string>& texts,
                                                                    std::stop_token stop) const {
    const json::Value body = {{"model", model_}, {"input", texts}};
    const json::Value root =
        jsonbody::parseAnswer(send(jsonbody::jsonPostRequest(embeddingsURL(baseURL_), timeoutSeconds_, body), stop));
    if (!root.is_object()) {
        throw KLError::providerDecodeFailure("embeddings response not a JSON object");
    }
    const json::Value* data = jsonbody::array(root, "data");
    if (data == nullptr || !jsonbody::isArrayOfObjects(*data)) {
        throw KLError::providerDecodeFailure("embeddings response missing 'data'");
    }
    // Elements in the order of their "index" (an element without one keeps its position); equal
    // indices stay in the order of the answer.
    std::vector<std::pair<std::int64_t, const json::Value*>> ordered;
    ordered.reserve(data->size());
    for (std::size_t position = 0; position < data->size(); ++position) {
        const json::Value& element = (*data)[position];
        // An answer with the indices 1 and 0 is turned round, so the vector for the first text
        // comes first. If no element has an index, the positions 0, 1, 2 and so on leave the order
        // as it came.
        ordered.emplace_back(jsonbody::integer(element, "index").value_or(static_cast<std::int64_t>(position)),
                             &element);
    }
    // Comparing only the index keeps the pointers out of the order, and the stable sort is what
    // keeps equal indices in the order of the answer.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<float>> vectors;
    vectors.reserve(ordered.size());
    for (const auto& [index, element] : ordered) {
        const json::Value* embedding = jsonbody::array(*element, "embedding");
        if (embedding == nullptr) {
            throw KLError::providerDecodeFailure("embeddings response element missing 'embedding'");
        }
        vectors.push_back(toFloats(*embedding));
    }
    // Callers pair vectors with texts by position, so a short or long answer must not get through:
    // two texts and one vector throw "expected 2 embeddings, got 1".
    if (vectors.size() != texts.size()) {
        throw KLError::providerDecodeFailure("expected " + std::to_string(texts.size()) + " embeddings, got " +
                                             std::to_string(vectors.size()));
    }
    return vectors;
}

} // namespace kl
