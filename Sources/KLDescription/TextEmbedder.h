#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace kl {

// Turns texts into embedding vectors, one per text and in the same order. The description module
// asks for embeddings through this interface without depending on the network clients, which
// implement it. Blocks; a triggered stop token ends the work early with CancellationError; any
// other failure throws.
class TextEmbedder {
public:
    virtual ~TextEmbedder() = default;
    virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                                  std::stop_token stop = {}) const = 0;
};

// The one text that is embedded for a clip. The semantic index hashes it to decide whether a clip
// must be embedded again, so any change to its labels, order or separators re-embeds every clip.
namespace CompositeDocument {

// Labelled lines ("Summary: …", "Keywords: a, b", …) in a fixed order, joined with "\n"; values are
// trimmed of white space, and empty values give no line. A description without any gives "".
std::string make(const DescriptionResult& description);

} // namespace CompositeDocument

// Vector functions over 32-bit floats that compute in 64-bit, summing in index order.
namespace EmbeddingMath {

// 0 when the lengths differ or are 0, or when the product of the norms is not above 1e-12.
// Not clamped to [-1, 1].
double cosine(std::span<const float> a, std::span<const float> b);
// 0 when the lengths differ or are 0.
double dot(std::span<const float> a, std::span<const float> b);
// The vector divided by its norm; all zeros when the norm is not above 1e-12.
std::vector<float> normalize(std::span<const float> v);
// The square root of the 64-bit sum of squares.
double norm(std::span<const float> v);

} // namespace EmbeddingMath

} // namespace kl
