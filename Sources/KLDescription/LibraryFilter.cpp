/*
 * Finds the clips of a loaded library that fit a query and facet choices, by keywords alone or
 * blended with similarity of meaning. A call trims the query, returns early when there is nothing
 * to filter by, lets the search index find the hits and pairs them with their clips. The blended
 * form first has the query embedded and takes the keyword road when no similarities come back. The
 * forms given a plain list wrap it in a temporary index and pass on to the form that takes one.
 */
#include "KLDescription/LibraryFilter.h"

#include <exception>
#include <memory>
#include <string>

namespace kl::LibraryModel {
namespace {

// A field may be present with an empty set, which is no choice, so testing whether the map is
// empty would not be enough.
bool hasActiveFacets(const FacetSelection& facets) {
    for (const auto& entry : facets) {
        if (!entry.second.empty()) {
            return true;
        }
    }
    return false;
}

// Keeps the order of the hits. A hit whose path the library does not hold is left out, so the
// result can be shorter than `hits`.
std::vector<LibraryMatch> paired(const SearchIndex& library, std::vector<SearchHit> hits) {
    std::vector<LibraryMatch> out;
    out.reserve(hits.size());
    for (SearchHit& hit : hits) {
        if (const std::optional<std::size_t> position = library.position(hit.sidecarURL)) {
            // The match gets a LoadedSidecar of its own, so its clip stays usable once a borrowed
            // index is gone.
            out.push_back(LibraryMatch{library.sidecars()[*position], std::move(hit)});
        }
    }
    return out;
}

// An index over a list the caller keeps alive for the call: the empty owner makes the pointer
// borrow the list instead of sharing it.
SearchIndex borrowedIndex(const std::vector<LoadedSidecar>& sidecars) {
    return SearchIndex(std::shared_ptr<const std::vector<LoadedSidecar>>(std::shared_ptr<void>(), &sidecars));
}

std::vector<LibraryMatch> keywordFilter(const SearchIndex& library, const std::string& trimmed,
                                        const FacetSelection& facets, std::size_t limit) {
    return paired(library, library.search(trimmed, facets, limit));
}

// The similarities of the clips to the query, or none when the semantic road is closed.
std::optional<std::vector<SemanticMatch>> similarities(const SearchIndex& library, const std::string& trimmed,
                                                       const SemanticIndex* semanticIndex, const TextEmbedder* embedder,
                                                       std::stop_token stop) {
    // A query of facet choices alone has no text to embed and is left to the keyword search.
    if (semanticIndex == nullptr || embedder == nullptr || trimmed.empty()) {
        return std::nullopt;
    }
    try {
        // Asked before embedding, so that no wait for the embedder is spent on an index that has
        // nothing to compare.
        if (semanticIndex->isEmpty()) {
            return std::nullopt;
        }
        const std::vector<std::vector<float>> vectors = embedder->embed({trimmed}, std::move(stop));
        if (vectors.empty() || vectors.front().empty()) {
            return std::nullopt;
        }
        return semanticIndex->similarities(vectors.front(), library.sidecars());
    } catch (const std::exception&) {
        // The keyword result stands in; a failed embedding is not the filter's to report.
        return std::nullopt;
    }
}

} // namespace

std::vector<LibraryMatch> filter(const SearchIndex& library, std::string_view query, const FacetSelection& facets,
                                 std::size_t limit) {
    const std::string trimmed = SearchText::trimmed(query);
    if (trimmed.empty() && !hasActiveFacets(facets)) {
        return {};
    }
    return keywordFilter(library, trimmed, facets, limit);
}

std::vector<LibraryMatch> filter(const std::vector<LoadedSidecar>& sidecars, std::string_view query,
                                 const FacetSelection& facets, std::size_t limit) {
    // Tested here as well as in the form called below, so that a blank call does not build an
    // index of the whole list first.
    if (SearchText::trimmed(query).empty() && !hasActiveFacets(facets)) {
        return {};
    }
    // The temporary index lives until the call has returned, and the list it borrows outlives
    // both.
    return filter(borrowedIndex(sidecars), query, facets, limit);
}

std::vector<LibraryMatch> filter(const SearchIndex& library, std::string_view query, const FacetSelection& facets,
                                 std::size_t limit, const SemanticIndex* semanticIndex, const TextEmbedder* embedder,
                                 double semanticWeight, std::stop_token stop) {
    const std::string trimmed = SearchText::trimmed(query);
    if (trimmed.empty() && !hasActiveFacets(facets)) {
        return {};
    }
    const auto semantic = similarities(library, trimmed, semanticIndex, embedder, std::move(stop));
    // Only a missing result falls back; a list that is present but empty still goes to the blended
    // search.
    if (!semantic) {
        return keywordFilter(library, trimmed, facets, limit);
    }
    return paired(library, library.hybridSearch(trimmed, *semantic, semanticWeight, semanticFloor, facets, limit));
}

std::vector<LibraryMatch> filter(const std::vector<LoadedSidecar>& sidecars, std::string_view query,
                                 const FacetSelection& facets, std::size_t limit, const SemanticIndex* semanticIndex,
                                 const TextEmbedder* embedder, double semanticWeight, std::stop_token stop) {
    if (SearchText::trimmed(query).empty() && !hasActiveFacets(facets)) {
        return {};
    }
    return filter(borrowedIndex(sidecars), query, facets, limit, semanticIndex, embedder, semanticWeight,
                  std::move(stop));
}

FacetOptions facetOptions(const std::vector<LoadedSidecar>& sidecars, std::stop_token stop,
                          const StopCheckpoint& onCheckpoint) {
    // Pointers spare copying the descriptions. They are gathered in list order, which decides the
    // form in which a value is shown.
    std::vector<const DescriptionResult*> descriptions;
    descriptions.reserve(sidecars.size());
    for (const LoadedSidecar& sidecar : sidecars) {
        descriptions.push_back(&sidecar.result());
    }
    return FacetIndex::build(descriptions, std::move(stop), onCheckpoint);
}

} // namespace kl::LibraryModel
