#pragma once

#include "KLDescription/Facets.h"
#include "KLDescription/LibraryModel.h"
#include "KLDescription/SearchEngine.h"
#include "KLDescription/SemanticIndex.h"
#include "KLDescription/TextEmbedder.h"

#include <cstddef>
#include <stop_token>
#include <string_view>
#include <vector>

namespace kl {

// A loaded clip with its search hit.
struct LibraryMatch {
    LoadedSidecar sidecar;
    SearchHit hit;

    friend bool operator==(const LibraryMatch&, const LibraryMatch&) = default;
};

namespace LibraryModel {

// A clip that no query word finds needs at least this similarity to be listed by meaning.
inline constexpr double semanticFloor = 0.2;

// The clips that the query (free words and key:value predicates) and the facet choices find, best
// first, at most `limit`. A query that is blank once trimmed, with no facet choice, gives the empty
// list: there is nothing to filter by. Never fails.
//
// The forms taking a SearchIndex reuse its searchable form of the list; keep one per loaded list and
// make a new one when the list changes. The forms taking the list make that form afresh each call.
std::vector<LibraryMatch> filter(const SearchIndex& library, std::string_view query, const FacetSelection& facets,
                                 std::size_t limit);
std::vector<LibraryMatch> filter(const std::vector<LoadedSidecar>& sidecars, std::string_view query,
                                 const FacetSelection& facets, std::size_t limit);

// The same with the keyword scores blended with the similarity of the query's embedding, weighted by
// `semanticWeight`. Falls back to the keyword result, without a report, when there is no index or no
// embedder, the query has no text, the index is empty, or embedding the query fails or gives no
// vector. Blocks while the embedder works; `stop` is handed to it.
std::vector<LibraryMatch> filter(const SearchIndex& library, std::string_view query, const FacetSelection& facets,
                                 std::size_t limit, const SemanticIndex* semanticIndex, const TextEmbedder* embedder,
                                 double semanticWeight, std::stop_token stop = {});
std::vector<LibraryMatch> filter(const std::vector<LoadedSidecar>& sidecars, std::string_view query,
                                 const FacetSelection& facets, std::size_t limit, const SemanticIndex* semanticIndex,
                                 const TextEmbedder* embedder, double semanticWeight, std::stop_token stop = {});

// The facet values of the loaded clips, each shown in the form of the first clip in the list that
// carries it. A triggered stop token ends it with CancellationError, heard as FacetIndex::build
// hears it.
FacetOptions facetOptions(const std::vector<LoadedSidecar>& sidecars, std::stop_token stop = {},
                          const StopCheckpoint& onCheckpoint = {});

} // namespace LibraryModel

} // namespace kl
