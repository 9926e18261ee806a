#pragma once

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

} // namespace kl
