#pragma once

#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryModel.h"
#include "KLDescription/TextEmbedder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl {

// How similar one clip of a library is to a query: its sidecar and the raw cosine similarity.
struct SemanticMatch {
    std::filesystem::path sidecarURL;
    double similarity = 0;

    friend bool operator==(const SemanticMatch&, const SemanticMatch&) = default;
};

// The text embeddings of the clips of one library folder for one embedding model, kept in a compact
// JSON cache file between runs. Safe to use from several threads: the operations that change the
// entries run one at a time, and a build does not hold the index while it waits for the embedder.
//
// An entry's key is the source video's path relative to the library folder ("C0001.MP4" for a clip
// directly in the folder, "day 2/C0001.MP4" below it), so clips that share a file name in different
// subfolders keep an entry each. Caches written with bare file names for every clip still load.
// A clip whose recorded file name holds a "/" gets no entry: its key could be another clip's, as
// "day 2/C0001.MP4" recorded at the top would be the key of C0001.MP4 in "day 2". Keyword search
// still finds it.
class SemanticIndex {
public:
    struct Entry {
        // The key: the source video's path relative to the library folder.
        std::string filename;
        // SHA-256 (64 lower-case hexadecimal digits) of the model name and the clip's document.
        std::string contentHash;
        std::vector<float> vector;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Called once per new vector, as each batch comes back from the embedder, with (vectors received
    // so far, documents to embed): (1, 3), (2, 3), (3, 3).
    using Progress = std::function<void(std::size_t done, std::size_t total)>;
    // How many documents one call of the embedder gets.
    static constexpr std::size_t embeddingBatchSize = 16;

    // An empty index; reads no file. A cache file larger than `cacheByteLimit` never loads.
    SemanticIndex(std::string model, std::filesystem::path cacheURL, std::filesystem::path libraryFolder,
                  std::int64_t cacheByteLimit = SafeFile::maxAggregateBytes);
    ~SemanticIndex();
    SemanticIndex(const SemanticIndex&) = delete;
    SemanticIndex& operator=(const SemanticIndex&) = delete;

    const std::string& model() const { return model_; }
    const std::filesystem::path& cacheURL() const { return cacheURL_; }
    const std::filesystem::path& libraryFolder() const { return libraryFolder_; }

    // A copy of the entries, ordered by key as the cache file holds them.
    std::vector<Entry> entries() const;
    bool isEmpty() const;

    // Where a cache read listens for its stop inside the file.
    enum class CacheStage {
        Read,    // before each chunk of the file is read; the count is the bytes read so far
        Convert, // every so many numbers of a vector as they are converted; the count is the numbers
                 // of that vector converted so far
    };
    // Called each time the read listens for its stop, just before it looks at the stop: on the
    // calling thread for Read, on the thread that converts the vector (perhaps another) for Convert.
    // Tests set it to stop a read at a known point.
    using CacheCheckpoint = std::function<void(CacheStage stage, std::size_t count)>;

    // Replaces the entries with the cache file's content. Never fails: a missing, oversized,
    // unreadable or malformed file leaves the index empty, and so does a stop requested while the
    // file is read. The stop is heard between chunks of the file and while a vector's numbers are
    // converted, so a single vector of hundreds of mebibytes does not hold it up, and it is looked
    // at once more before the entries are kept.
    void loadCache(std::stop_token stop = {}, const CacheCheckpoint& onCheckpoint = {});

    // Embeds the clips whose document is new or changed (embeddingBatchSize documents a call), keeps
    // the entries of unchanged clips, drops those of clips not given, and rewrites the cache file.
    // Returns the number of documents sent to the embedder. The embedder's errors pass through;
    // an answer with the wrong number of vectors throws KLError::providerDecodeFailure, naming the
    // vectors received so far and all the documents to embed ("embedder returned 31 vectors for 40
    // documents" when the second of three batches comes back one short); a triggered
    // stop token throws CancellationError. These leave the entries and the file as they were. A
    // vector holding NaN or an infinity fails the write with json::EncodeError, and a failing write
    // throws PlatformError; the new entries then stay in memory and the file keeps its old content.
    std::size_t build(const std::vector<LoadedSidecar>& sidecars, const TextEmbedder& embedder,
                      const Progress& progress = {}, std::stop_token stop = {});

    // The cosine similarity of the query with every entry, as (key, similarity), unsorted.
    std::vector<std::pair<std::string, double>> similarities(const std::vector<float>& query) const;

    // For each given sidecar, in the given order, the similarity of its entry; sidecars without an
    // entry are left out. A bare file name key of an older cache that is no given clip's key stands
    // for every given clip of that source file name that has no entry of its own.
    std::vector<SemanticMatch> similarities(const std::vector<float>& query,
                                            const std::vector<LoadedSidecar>& sidecars) const;

    // The key of a clip in this index; none for a clip that gets no entry.
    std::optional<std::string> entryKey(const LoadedSidecar& sidecar) const;

    // "<8 hex digits of SHA-256 of the normalised folder path>-<model slug>.json" inside `in`.
    static std::filesystem::path cacheURL(const std::filesystem::path& forLibrary, std::string_view model,
                                          const std::filesystem::path& in);
    // The model name lower-cased, each character that is neither a letter nor a number made "-".
    static std::string modelSlug(std::string_view model);
    // SHA-256 of the model name, a NUL and the document, as 64 lower-case hexadecimal digits.
    static std::string contentHash(std::string_view model, std::string_view document);

    struct Storage;

private:
    std::shared_ptr<const Storage> snapshot() const;
    void commit(std::shared_ptr<const Storage> storage);

    std::string model_;
    std::filesystem::path cacheURL_;
    std::filesystem::path libraryFolder_;
    std::int64_t cacheByteLimit_;

    mutable std::mutex mutex_;
    // Never null; replaced whole, never changed in place, so readers work on a snapshot unlocked.
    std::shared_ptr<const Storage> storage_;
};

} // namespace kl
