#pragma once

#include "KLCore/Models/DescriptionResult.h"
#include "KLDescription/Facets.h"
#include "KLDescription/LibraryModel.h"
#include "KLDescription/SearchPredicate.h"
#include "KLDescription/SemanticIndex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kl {

// One ranked clip.
struct SearchHit {
    // The source video's file name, for display; several clips may share it.
    std::string filename;
    // Larger is better; 0 for a clip found by predicates or facets alone.
    double score = 0;
    std::optional<std::string> oneLine;
    // The distinct query words that matched a field, in ascending order.
    std::vector<std::string> matchedTerms;
    // Which clip this is: its sidecar (empty for descriptions searched without one).
    std::filesystem::path sidecarURL;

    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// One weighted field of a description: the distinct tokens of its texts.
struct ScoredField {
    double weight = 0;
    std::unordered_set<std::string> tokens;

    friend bool operator==(const ScoredField&, const ScoredField&) = default;
};

// A description ready for searching; its tokens are made once, here.
struct IndexedResult {
    explicit IndexedResult(DescriptionResult description, std::filesystem::path sidecar = {});

    DescriptionResult result;
    std::filesystem::path sidecarURL;
    std::vector<ScoredField> scoredFields;
};

// Keyword search over descriptions: exact, prefix and fuzzy matches of the query's words against
// weighted fields, narrowed by facets and by the query's predicates. Pure functions, callable from
// any thread. Results are ordered by score, greater first, then by file name in Unicode scalar order
// of the composed forms, then by input order.
namespace SearchEngine {

inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// The field weights in scoring order: search keywords, themes, use cases, subjects, one-line
// summary, summary, tags, settings, camera motions, shot types, framing notes, on-screen text and
// the transcript.
inline constexpr std::size_t fieldCount = 13;
inline constexpr std::array<double, fieldCount> fieldWeights = {3.0, 3.0, 2.5, 2.0, 2.0, 1.0, 2.0,
                                                                2.0, 1.5, 1.5, 1.0, 1.5, 1.5};

// Lower-cased, composed tokens in text order with repetitions: white space and 24 ASCII
// punctuation characters separate them, and common words ("the", "clips", "show") are dropped.
std::vector<std::string> tokenize(std::string_view text);

// 12 fields, and a 13th for the transcript when its text is not empty.
std::vector<ScoredField> buildScoredFields(const DescriptionResult& description);

// Whether the Levenshtein distance over characters is at most `threshold`.
bool editDistanceWithinThreshold(std::string_view a, std::string_view b, int threshold);

// Scores mapped to 0 … 1 by the smallest and the largest; one score gives 1.0, equal scores 0.0.
std::vector<double> normalizeScores(const std::vector<double>& scores);

// With no free word, no predicate and no facet choice the result is empty. With free words only the
// clips that some word matches are hits.
std::vector<SearchHit> search(std::string_view query, const std::vector<IndexedResult>& in,
                              const FacetSelection& facets, std::size_t limit);
std::vector<SearchHit> search(std::string_view query, const std::vector<DescriptionResult>& in,
                              const FacetSelection& facets, std::size_t limit);

// The keyword scores, normalized, blended with the similarities by `semanticWeight` (brought into
// 0 … 1). A clip that no word finds is taken when its similarity reaches `semanticFloor` and it passes
// the facets and the predicates. Similarities are matched to clips by sidecar; a similarity that is
// not finite is ignored.
std::vector<SearchHit> hybridSearch(std::string_view query, const std::vector<IndexedResult>& in,
                                    const std::vector<SemanticMatch>& semantic, double semanticWeight,
                                    double semanticFloor, const FacetSelection& facets, std::size_t limit);

} // namespace SearchEngine

// The searchable form of a whole loaded list, made once: the distinct words of the list, each with
// the clips and fields that hold it. A query matches the vocabulary once and then visits only the
// clips holding a matched word, with the same results as SearchEngine's functions over the same
// list. Immutable once made, so it may be searched from several threads at once.
class SearchIndex {
public:
    // Called on the thread that listens each time a build listens for its stop. Tests stop a build
    // there.
    using Checkpoint = std::function<void()>;

    // Builds the index of the list. A triggered stop token ends the build with CancellationError,
    // freeing what it had made: it is heard on every thread that splits the texts into words, after
    // each clip and inside a long text, and every so many words and clips as they are put together.
    explicit SearchIndex(std::shared_ptr<const std::vector<LoadedSidecar>> sidecars, std::stop_token stop = {},
                         const Checkpoint& onCheckpoint = {});
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    const std::vector<LoadedSidecar>& sidecars() const { return *sidecars_; }

    // Where the sidecar stands in the list (the first place when it is listed twice).
    std::optional<std::size_t> position(const std::filesystem::path& sidecarURL) const;

    std::vector<SearchHit> search(std::string_view query, const FacetSelection& facets, std::size_t limit) const;
    std::vector<SearchHit> hybridSearch(std::string_view query, const std::vector<SemanticMatch>& semantic,
                                        double semanticWeight, double semanticFloor, const FacetSelection& facets,
                                        std::size_t limit) const;

    // Number of distinct tokens in the list.
    std::size_t vocabularySize() const;

    struct Vocabulary;

private:
    std::shared_ptr<const std::vector<LoadedSidecar>> sidecars_;
    std::unique_ptr<const Vocabulary> vocabulary_;
    std::unordered_map<std::string, std::size_t> positions_;
};

} // namespace kl
