/*
 * Checks the library's filter, which narrows loaded sidecars by query words, facet choices and,
 * when a semantic index and an embedder are given, by meaning. The fixture holds four sidecars in
 * memory, a search index over them and a semantic index that stays empty until a test builds it.
 * Most searches run both over the plain list and over the prepared index, and the two must agree.
 * A fake embedder gives predictable vectors and records its calls, so tests can tell when the
 * semantic road was taken.
 */
#include "KLDescription/LibraryFilter.h"

#include "SampleDescriptions.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;
using SearchEngine::unlimited;

// Embeds by topic: one dimension each for the sea, snow and the city, and one for anything else.
class TopicEmbedder : public TextEmbedder {
public:
    // The ways a service can answer: a vector for each text, an exception, no vectors at all, or a
    // list whose first vector is empty.
    enum class Answer { vectors, failure, noVector, emptyVector };

    explicit TopicEmbedder(Answer answer = Answer::vectors) : answer_(answer) {}

    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token) const override {
        {
            // The call is noted before the answer is chosen, so a failing call is counted too. The
            // lock guards the record should searches embed from several threads.
            std::lock_guard lock(mutex_);
            calls_.push_back(texts);
        }
        switch (answer_) {
        case Answer::failure:
            throw std::runtime_error("embedding service unavailable");
        case Answer::noVector:
            return {};
        case Answer::emptyVector:
            // The second vector is usable, but the query's own place is the first, so the filter
            // must not take just any vector it finds.
            return {{}, {1, 0, 0, 0}};
        case Answer::vectors:
            break;
        }
        std::vector<std::vector<float>> out;
        for (const std::string& text : texts) {
            // Folding makes the word search ignore case, and words match anywhere in the text, so
            // "Surfing" counts as "surf".
            const std::string lower = SearchText::folded(text);
            const auto has = [&](std::initializer_list<const char*> words) {
                for (const char* word : words) {
                    if (lower.find(word) != std::string::npos) {
                        return 1.0F;
                    }
                }
                return 0.0F;
            };
            // "Surfing at dawn" gives {1, 0, 0, 0} and "Skiing in fresh snow" gives {0, 1, 0, 0}:
            // texts on one topic point the same way, and those on different topics have nothing in
            // common.
            std::vector<float> v{has({"surf", "sea", "waves"}), has({"snow", "ski"}), has({"city", "street"}), 0};
            // Text on none of the topics gets the last dimension, so that no vector is all zeros
            // and without a direction.
            if (v[0] + v[1] + v[2] == 0) {
                v[3] = 1;
            }
            out.push_back(v);
        }
        return out;
    }

    // Returns a copy, so the caller can read it without holding the lock.
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Answer answer_;
    mutable std::mutex mutex_;
    mutable std::vector<std::vector<std::string>> calls_;
};

class LibraryFilter : public testing::TestFolder {
protected:
    // Nothing is written to disk; the path under the root only serves as the sidecar's identity.
    LoadedSidecar sidecar(const fs::path& relative, const std::string& filename, const std::string& summary,
                          TextList themes) {
        DescriptionResult d = testing::minimalDescription();
        d.source.filename = filename;
        d.summary = summary;
        d.global.themes = std::move(themes);
        return LoadedSidecar{root / relative, d};
    }

    // Two clips share the source name C0001.MP4 in different folders, so a result matched up by
    // file name instead of sidecar path would be caught. Their themes "Surf" and "surf" differ
    // only in case.
    void SetUp() override {
        list = {
            sidecar("city.description.json", "city.mov", "Busy city street at night", TextList{"Urban"}),
            sidecar("day 1/C0001.description.json", "C0001.MP4", "Surfing at dawn", TextList{"Surf"}),
            sidecar("day 2/C0001.description.json", "C0001.MP4", "Big waves and surf", TextList{"surf", "Ocean"}),
            sidecar("snow.description.json", "snow.mov", "Skiing in fresh snow", TextList{"Winter"}),
        };
        // The index gets its own copy of the list, so a test that changes the list has to build
        // the index again.
        index = std::make_unique<SearchIndex>(std::make_shared<const std::vector<LoadedSidecar>>(list));
        semantic = std::make_unique<SemanticIndex>("topics", root / "cache.json", root);
    }

    void buildSemanticIndex() {
        // A separate embedder builds the index, so a test's own embedder records nothing but
        // queries.
        const TopicEmbedder builder;
        ASSERT_EQ(semantic->build(list, builder), list.size());
    }

    // Gives paths in result order, so comparing the string checks ranking, and relative to the
    // root, which differs from run to run.
    std::string names(const std::vector<LibraryMatch>& matches) const {
        std::string out;
        for (const LibraryMatch& match : matches) {
            out += (out.empty() ? "" : ", ") + match.sidecar.sidecarURL.lexically_relative(root).string();
        }
        return out;
    }

    std::vector<LoadedSidecar> list;
    std::unique_ptr<SearchIndex> index;
    std::unique_ptr<SemanticIndex> semantic;
};

TEST_F(LibraryFilter, NothingToFilterByGivesNothingAndEmbedsNothing) {
    buildSemanticIndex();
    const TopicEmbedder embedder;
    // The second query is only white space, including the ideographic space U+3000, and must count
    // as empty. A facet field with no values chosen likewise counts as no choice.
    for (const char* query : {"", "  \n\t\u3000"}) {
        for (const FacetSelection& facets : {FacetSelection{}, FacetSelection{{FacetField::theme, {}}}}) {
            SCOPED_TRACE(std::string("\"") + query + "\"");
            EXPECT_TRUE(LibraryModel::filter(list, query, facets, unlimited).empty());
            EXPECT_TRUE(LibraryModel::filter(*index, query, facets, unlimited).empty());
            EXPECT_TRUE(LibraryModel::filter(list, query, facets, unlimited, semantic.get(), &embedder, 0.5).empty());
            EXPECT_TRUE(LibraryModel::filter(*index, query, facets, unlimited, semantic.get(), &embedder, 0.5).empty());
        }
    }
    // Covers the eight searches above that were given an embedder: an empty search must not cost a
    // call to it.
    EXPECT_TRUE(embedder.calls().empty());
}

TEST_F(LibraryFilter, KeywordHitsArePairedWithTheirOwnSidecars) {
    const auto matches = LibraryModel::filter(list, "  surf\n", {}, unlimited);
    // The keyword ranking puts day 2 first although day 1 comes earlier in the list.
    EXPECT_EQ(names(matches), "day 2/C0001.description.json, day 1/C0001.description.json");
    for (const LibraryMatch& match : matches) {
        EXPECT_EQ(match.hit.sidecarURL, match.sidecar.sidecarURL);
        EXPECT_EQ(match.hit.oneLine, plainText(match.sidecar.result().global.overallSummaryOneLine));
    }
    ASSERT_EQ(matches.size(), 2U);
    EXPECT_EQ(matches[0].sidecar, list[2]);
    EXPECT_EQ(matches[1].sidecar, list[1]);
    EXPECT_EQ(LibraryModel::filter(*index, "surf", {}, unlimited), matches);
    // The limit is applied after ranking, so the best match is the one that stays.
    EXPECT_EQ(names(LibraryModel::filter(*index, "surf", {}, 1)), "day 2/C0001.description.json");
    // Values chosen within one field are alternatives and match in any case: the city clip has
    // only "Urban", yet it is found.
    EXPECT_EQ(names(LibraryModel::filter(*index, "flagged:false", {{FacetField::theme, {"WINTER", "urban"}}}, 1)),
              "city.description.json");
}

TEST_F(LibraryFilter, SemanticRoadFallsBackToTheKeywordResult) {
    const auto keyword = LibraryModel::filter(*index, "surf", {}, unlimited);
    const auto facetsOnly = LibraryModel::filter(*index, "", {{FacetField::theme, {"surf"}}}, unlimited);
    ASSERT_EQ(keyword.size(), 2U);
    ASSERT_EQ(facetsOnly.size(), 2U);
    // Never built, so it holds no entries to compare a query with.
    const SemanticIndex empty("topics", root / "empty.json", root);
    buildSemanticIndex();

    using Answer = TopicEmbedder::Answer;
    struct Row {
        const char* name;
        const char* query;
        FacetSelection facets;
        bool withIndex;
        bool emptyIndex;
        bool withEmbedder;
        Answer answer;
        std::size_t expectedCalls;
    };
    // The first four rows have nothing to compare by meaning, so the embedder must not be called.
    // In the last three it is called once, its answer is of no use, and the search must neither
    // throw nor try again.
    const std::vector<Row> rows{
        {"no index", "surf", {}, false, false, true, Answer::vectors, 0},
        {"no embedder", "surf", {}, true, false, false, Answer::vectors, 0},
        {"an index without entries", "surf", {}, true, true, true, Answer::vectors, 0},
        {"facet choices without a query", "", {{FacetField::theme, {"surf"}}}, true, false, true, Answer::vectors, 0},
        {"the embedder fails", "surf", {}, true, false, true, Answer::failure, 1},
        {"no vector", "surf", {}, true, false, true, Answer::noVector, 1},
        {"an empty first vector", "surf", {}, true, false, true, Answer::emptyVector, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TopicEmbedder embedder(row.answer);
        const SemanticIndex* semanticIndex = !row.withIndex ? nullptr : row.emptyIndex ? &empty : semantic.get();
        const TextEmbedder* textEmbedder = row.withEmbedder ? &embedder : nullptr;
        const auto& expected = std::string(row.query).empty() ? facetsOnly : keyword;
        EXPECT_EQ(LibraryModel::filter(*index, row.query, row.facets, unlimited, semanticIndex, textEmbedder, 0.5),
                  expected);
        EXPECT_EQ(LibraryModel::filter(list, row.query, row.facets, unlimited, semanticIndex, textEmbedder, 0.5),
                  expected);
        // Each row searches twice, over the index and over the list, so the calls are double the
        // number given for one search.
        EXPECT_EQ(embedder.calls().size(), 2 * row.expectedCalls);
    }
}

TEST_F(LibraryFilter, SemanticSearchFindsBothClipsOfOneNameByMeaning) {
    buildSemanticIndex();
    const TopicEmbedder embedder;
    // "sea" is in no description, so only meaning finds the two surf clips; the others are unlike it.
    const auto matches = LibraryModel::filter(*index, " sea ", {}, unlimited, semantic.get(), &embedder, 0.5);
    // Both clips are equally like the query, so they come in list order, unlike the keyword
    // ranking.
    EXPECT_EQ(names(matches), "day 1/C0001.description.json, day 2/C0001.description.json");
    ASSERT_EQ(embedder.calls().size(), 1U);
    // The query is trimmed before it is embedded.
    EXPECT_EQ(embedder.calls()[0], std::vector<std::string>{"sea"});
    for (const LibraryMatch& match : matches) {
        EXPECT_EQ(match.hit.sidecarURL, match.sidecar.sidecarURL);
        // Query and clip vectors point the same way, a likeness of 1, which at weight 0.5 gives
        // 0.5; the keyword side adds nothing because no word matches.
        EXPECT_DOUBLE_EQ(match.hit.score, 0.5);
        EXPECT_TRUE(match.hit.matchedTerms.empty());
    }
    EXPECT_EQ(LibraryModel::filter(list, "sea", {}, unlimited, semantic.get(), &embedder, 0.5), matches);

    // Found by both roads, still once each; the weight is bounded by the hybrid search, not here.
    const auto both = LibraryModel::filter(*index, "surf", {}, unlimited, semantic.get(), &embedder, 1.7);
    EXPECT_EQ(names(both), "day 1/C0001.description.json, day 2/C0001.description.json");
    // A weight of 1.7 acts as 1.0. There meaning alone ranks, which is why day 1 now leads
    // although the words favour day 2.
    EXPECT_EQ(both, LibraryModel::filter(*index, "surf", {}, unlimited, semantic.get(), &embedder, 1.0));
    EXPECT_EQ(names(LibraryModel::filter(*index, "sea", {}, 1, semantic.get(), &embedder, 0.5)),
              "day 1/C0001.description.json");
}

// A facet choice is folded once per search, not once per clip it is matched against.
TEST_F(LibraryFilter, EachSearchFoldsTheFacetSelectionOnce) {
    // With 44 clips in all, folding the choices once for each clip would show clearly in the
    // count.
    for (int copy = 0; copy < 40; ++copy) {
        list.push_back(sidecar("more/" + std::to_string(copy) + ".description.json", "more.mov", "Surf and sand",
                               TextList{"Surf", Text("Beach " + std::to_string(copy))}));
    }
    // The index from SetUp still holds the four-clip list, so it is replaced before any search.
    index = std::make_unique<SearchIndex>(std::make_shared<const std::vector<LoadedSidecar>>(list));
    buildSemanticIndex();
    const TopicEmbedder embedder;
    // "SURF" alone covers both surf clips and every added one; the keyword field without values
    // must restrict nothing.
    const FacetSelection facets{{FacetField::theme, {"SURF", "ocean", "beach 7"}}, {FacetField::keyword, {}}};
    struct Road {
        const char* name;
        std::function<std::vector<LibraryMatch>()> search;
    };
    const std::vector<Road> roads{
        {"facets alone, over the list", [&] { return LibraryModel::filter(list, "", facets, unlimited); }},
        {"facets alone, over the index", [&] { return LibraryModel::filter(*index, "", facets, unlimited); }},
        {"words and facets", [&] { return LibraryModel::filter(*index, "surf", facets, unlimited); }},
        {"by meaning, over the list",
         [&] { return LibraryModel::filter(list, "sea", facets, unlimited, semantic.get(), &embedder, 0.5); }},
        {"by meaning, over the index",
         [&] { return LibraryModel::filter(*index, "sea surf", facets, unlimited, semantic.get(), &embedder, 0.5); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // The counter runs on from search to search, so only the difference belongs to this one.
        const std::uint64_t before = FoldedFacetSelection::foldedSoFar();
        const std::vector<LibraryMatch> found = road.search();
        EXPECT_EQ(FoldedFacetSelection::foldedSoFar() - before, 1U);
        EXPECT_GE(found.size(), 42U); // both surf clips and every added one
        for (const LibraryMatch& match : found) {
            EXPECT_TRUE(FacetIndex::matches(facets, match.sidecar.result())) << match.sidecar.sidecarURL;
        }
    }
}

TEST_F(LibraryFilter, FacetOptionsShowTheFirstSidecarsForm) {
    EXPECT_TRUE(LibraryModel::facetOptions({}).empty());
    const FacetOptions options = LibraryModel::facetOptions(list);
    ASSERT_EQ(options.size(), 1U);
    // "Surf" and "surf" count as one value, shown as day 1 writes it because that clip comes first
    // in the list. Values with equal counts are in alphabetical order: "Ocean" precedes "Urban"
    // although the list meets "Urban" first.
    const std::vector<FacetValue> expected{{"Surf", 2}, {"Ocean", 1}, {"Urban", 1}, {"Winter", 1}};
    EXPECT_EQ(options.at(FacetField::theme), expected);
}

} // namespace
} // namespace kl
