/*
 * Exercises the semantic index from clip descriptions to embedding vectors, through the JSON cache
 * file and back, and on to similarity search. A build reuses entries whose content hash still
 * matches, sends the other documents to the embedder in batches, replaces the entries in memory
 * and then writes the file. Loading is all or nothing: a cache with one bad entry leaves the index
 * empty. The fixture gives each test its own library and cache paths, and a counting embedder
 * stands in for the model so that tests can prove which documents were sent.
 */
#include "KLDescription/SemanticIndex.h"

#include "Golden.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLDescription/LibraryFilter.h"
#include "SampleDescriptions.h"
#include "TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;

// Part of the cache file name and of each content hash, so the literal names and hashes expected
// below hold for this model only.
const std::string model = "nomic-embed-text";

// Embeds each text by a fixed rule (or by the test's own answer) and records every call.
class CountingEmbedder : public TextEmbedder {
public:
    using Answer = std::function<std::vector<std::vector<float>>(const std::vector<std::string>&, std::stop_token)>;

    // Without an answer the std::function is empty and tests false in embed, which then falls back
    // to vectorFor.
    explicit CountingEmbedder(Answer answer = {}) : answer_(std::move(answer)) {}

    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token stop) const override {
        {
            // The call is recorded before the answer runs, so a call that throws or is stopped
            // still counts. The lock ends with this block, because an answer may block for long
            // and must not hold up calls() on another thread.
            std::lock_guard lock(mutex_);
            calls_.push_back(texts);
        }
        if (answer_) {
            return answer_(texts, stop);
        }
        std::vector<std::vector<float>> out;
        for (const std::string& text : texts) {
            out.push_back(vectorFor(text));
        }
        return out;
    }

    // Four numbers that depend on every byte of the text.
    static std::vector<float> vectorFor(const std::string& text) {
        // Starting at 1 keeps the vector away from zero, so its cosine with another such vector is
        // well defined even for an empty text.
        std::vector<float> v(4, 1.0F);
        for (std::size_t i = 0; i < text.size(); ++i) {
            // For "ac" the bytes 97 and 99 leave 6 and 1 when divided by 7, giving {7, 2, 1, 1}.
            // The cast to unsigned char keeps bytes above 127 from adding negative amounts.
            v[i % 4] += static_cast<float>(static_cast<unsigned char>(text[i]) % 7);
        }
        return v;
    }

    // Returns a copy made under the lock, so a test can look at it while another thread is still
    // embedding.
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts texts, not calls: one batch of three documents adds three.
    std::size_t documentCount() const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& call : calls_) {
            count += call.size();
        }
        return count;
    }

private:
    Answer answer_;
    // Mutable, like the list of calls, because embed is const in the interface and still has to
    // record.
    mutable std::mutex mutex_;
    mutable std::vector<std::vector<std::string>> calls_;
};

// A described clip whose sidecar lies in `folder`.
LoadedSidecar clip(const fs::path& folder, const std::string& name, const std::string& keyword) {
    // Only the values are built; no sidecar is written to disk. The folder matters all the same,
    // since the index derives the subfolder part of a clip's key from where the sidecar lies.
    DescriptionResult d = testing::minimalDescription();
    d.source.filename = name;
    // The keyword is what tells two test documents apart. With "alpha" the embedded text is
    // "Keywords: alpha" and a second line "Description: A test pattern.", so another keyword means
    // another content hash.
    d.global.searchKeywords = TextList{Text(keyword)};
    return LoadedSidecar{folder / (name + ".description.json"), d};
}

// The parts are pasted in without escaping, and the vector is passed as JSON text. That lets a
// test write malformed names and numbers; a valid name with special characters has to be escaped
// by the caller.
std::string entryJSON(const std::string& hash, const std::string& name, const std::string& vector) {
    return R"({"contentHash":")" + hash + R"(","filename":")" + name + R"(","vector":)" + vector + "}";
}

// Keeps order and duplicates, so a comparison with the result also checks how the entries are
// sorted.
std::vector<std::string> keysOf(const std::vector<SemanticIndex::Entry>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) {
        keys.push_back(entry.filename);
    }
    return keys;
}

std::vector<std::string> keysOf(const SemanticIndex& index) { return keysOf(index.entries()); }

// Runs the call and hands back the KLError it threw, so that a test can compare it as a value.
// Exceptions of other types pass through and fail the test on their own.
template <class Call>
KLError klErrorFrom(Call&& call) {
    try {
        call();
    } catch (const KLError& error) {
        return error;
    }
    ADD_FAILURE() << "no KLError was thrown";
    // Reached only after the failure above was recorded; it merely gives the function a value to
    // return.
    return KLError::noFramesExtracted();
}

class SemanticIndexTest : public testing::TestFolder {
protected:
    fs::path library = root / "Library";
    fs::path caches = root / "support" / "semantic-index";
    // Members are initialised in the order they are declared, so this line must stay below library
    // and caches, which it reads.
    fs::path cacheFile = SemanticIndex::cacheURL(library, model, caches);

    // The returned index starts empty even when the cache file exists; a test that wants the
    // cached entries has to call loadCache. The limit is the largest cache file, in bytes, that it
    // accepts.
    SemanticIndex index(std::int64_t limit = SafeFile::maxAggregateBytes) const {
        return SemanticIndex(model, cacheFile, library, limit);
    }
    // What a fresh index loads from the cache file.
    std::vector<SemanticIndex::Entry> loaded() const {
        // A separate object, so the result can come only from the file and not from entries left
        // in memory by a build.
        SemanticIndex fresh(model, cacheFile, library);
        fresh.loadCache();
        return fresh.entries();
    }
    void writeCache(const std::string& text) const {
        // Tests that write a cache by hand have not run a build, so the folder may not exist yet.
        fs::create_directories(cacheFile.parent_path());
        writeText(cacheFile, text);
    }
    std::vector<LoadedSidecar> threeClips() const {
        return {clip(library, "a.mov", "alpha"), clip(library, "b.mov", "beta"), clip(library, "c.mov", "gamma")};
    }
};

TEST(SemanticIndexNames, ModelSlugCacheFileNameAndContentHash) {
    // Each character that is neither a letter nor a number becomes one dash, and runs are not
    // merged: "a--b" keeps both dashes and an emoji followed by "!" gives two. Letters are lowered
    // beyond ASCII too. Case therefore disappears from the file name, which is why the content
    // hash must still tell the models apart.
    const struct {
        std::string model;
        std::string slug;
    } slugs[] = {
        {"nomic-embed-text", "nomic-embed-text"},
        {"Nomic-Embed-Text", "nomic-embed-text"},
        {"mxbai embed:335m", "mxbai-embed-335m"},
        {"a--b", "a--b"},
        {"text-embedding-3-small/v1.0", "text-embedding-3-small-v1-0"},
        {" x ", "-x-"},
        {"Mod\u00C8le_\u03B2", "mod\u00E8le-\u03B2"},
        {"e\u0301t\u00E9", "e\u0301t\u00E9"}, // a letter with a combining mark is one character
        {"n\u0663", "n\u0663"},               // an Arabic-Indic digit is a number
        {"\u2460x", "\u2460x"},               // a circled digit is a number too
        {"\U0001F600!", "--"},
        {"", ""},
    };
    for (const auto& c : slugs) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(SemanticIndex::modelSlug(c.model), c.slug);
    }

    const fs::path in = "/home/me/.local/share/kinolog/semantic-index";
    EXPECT_EQ(SemanticIndex::cacheURL("/library/clips", model, in), in / "0b92b508-nomic-embed-text.json");
    // Different spellings of one folder must lead to one cache file; otherwise a trailing slash
    // would be enough to have the whole library embedded again.
    for (const char* same : {"/library/clips/", "/library/./clips", "/library/other/../clips//"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(SemanticIndex::cacheURL(same, model, in), in / "0b92b508-nomic-embed-text.json");
    }
    EXPECT_EQ(SemanticIndex::cacheURL("/", "llama3:8b", in), in / "8a5edab2-llama3-8b.json");
    EXPECT_EQ(SemanticIndex::cacheURL("/library/Clips \u00E9", "M", in), in / "a775e293-m.json");

    // The expected hashes are fixed texts on purpose. Any change to what is hashed would make the
    // entries in existing cache files look changed, and their clips would all be embedded again.
    EXPECT_EQ(SemanticIndex::contentHash(model, "Summary: x"),
              "a890be5e7f1a2f79ff396d9e40d5e2ab2e7b5132db3247545829de63cf388ac1");
    EXPECT_EQ(SemanticIndex::contentHash(model, ""),
              "01d164f7e98728852a245ff17a9c4a277332fb540fc7d9bb5952e71497fbf436");
    // Same file, different hashes: an index of one re-embeds what the other cached.
    EXPECT_EQ(SemanticIndex::cacheURL("/l", "NOMIC", in), SemanticIndex::cacheURL("/l", "nomic", in));
    EXPECT_NE(SemanticIndex::contentHash("NOMIC", "d"), SemanticIndex::contentHash("nomic", "d"));
}

TEST_F(SemanticIndexTest, TwoEntryCacheHasExactBytesAndReadsBackBitForBit) {
    // Values that are easily lost in a decimal round trip: negative zero, a third, the largest
    // float, the smallest normal one and the smallest one above zero. The two vectors differ in
    // length, so a swap between entries shows at once.
    const std::vector<std::vector<float>> vectors = {
        {0.1F, -0.25F, 1e-7F, std::numeric_limits<float>::max()},
        {16777216.0F, -0.0F, 1.0F / 3.0F, std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min()},
    };
    // Both documents have to arrive in a single call, or the two vectors returned here would not
    // match the number of texts.
    const CountingEmbedder embedder([&](const std::vector<std::string>& texts, std::stop_token) {
        EXPECT_EQ(texts.size(), 2U);
        return vectors;
    });
    SemanticIndex built = index();
    // Given in reverse key order: the file is ordered by key all the same.
    ASSERT_EQ(
        built.build({clip(library / "day 2", "C0001.MP4", "second"), clip(library, "C0001.MP4", "first")}, embedder),
        2U);

    const std::string bytes = readText(cacheFile);
    // The golden file pins the exact bytes. The two checks after it spell out details that are
    // easy to overlook there: no line breaks, and a slash in a name written as an escaped slash.
    testing::expectMatchesGolden("semantic-cache.json", bytes);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_NE(bytes.find(R"("filename":"day 2\/C0001.MP4")"), std::string::npos);

    const auto entries = loaded();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries, built.entries());
    EXPECT_EQ(entries[0].filename, "C0001.MP4");
    EXPECT_EQ(entries[1].filename, "day 2/C0001.MP4");
    // Sorting put the clip from the top of the library first although it was passed second, so
    // entry 0 must carry the text "first".
    EXPECT_EQ(entries[0].contentHash,
              SemanticIndex::contentHash(model, "Keywords: first\nDescription: A test pattern."));
    for (std::size_t e = 0; e < 2; ++e) {
        // Entries are sorted by key while the vectors stand in the order the clips were passed, so
        // entry 0 belongs to vectors[1] and entry 1 to vectors[0].
        ASSERT_EQ(entries[e].vector.size(), vectors[1 - e].size());
        for (std::size_t i = 0; i < vectors[1 - e].size(); ++i) {
            // Compared as bits because == treats -0.0 and 0.0 as equal and would miss a lost sign.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(entries[e].vector[i]),
                      std::bit_cast<std::uint32_t>(vectors[1 - e][i]))
                << e << "," << i;
        }
    }
}

TEST_F(SemanticIndexTest, RebuildEmbedsOnlyNewOrChangedClipsAndDropsStaleOnes) {
    SemanticIndex semantic = index();
    const CountingEmbedder embedder;
    std::vector<LoadedSidecar> clips = threeClips();
    EXPECT_EQ(semantic.build(clips, embedder), 3U);
    EXPECT_EQ(embedder.documentCount(), 3U);
    const std::string firstBytes = readText(cacheFile);
    const auto firstEntries = semantic.entries();

    // Nothing changed: no embedder call, the same file written again.
    fs::remove(cacheFile);
    // The entries reused here come from memory, as the file is gone. A build with nothing new
    // still writes, which brings the cache back.
    EXPECT_EQ(semantic.build(clips, embedder), 0U);
    EXPECT_EQ(embedder.calls().size(), 1U);
    EXPECT_EQ(readText(cacheFile), firstBytes);

    // One keyword changed, one clip gone, one clip added: two documents go out, in one call.
    DescriptionResult changed = clips[1].result();
    changed.global.searchKeywords = TextList{"beta", "delta"};
    clips[1] = LoadedSidecar{clips[1].sidecarURL, std::move(changed)};
    clips.erase(clips.begin() + 2);
    clips.push_back(clip(library / "sub", "d.mov", "epsilon"));
    // a.mov keeps its hash and is reused, b.mov has a new hash and d.mov a new key, hence 2. c.mov
    // is no longer among the clips and loses its entry.
    EXPECT_EQ(semantic.build(clips, embedder), 2U);
    ASSERT_EQ(embedder.calls().size(), 2U);
    EXPECT_THAT(embedder.calls()[1], ElementsAre("Keywords: beta, delta\nDescription: A test pattern.",
                                                 "Keywords: epsilon\nDescription: A test pattern."));
    EXPECT_THAT(keysOf(semantic), ElementsAre("a.mov", "b.mov", "sub/d.mov"));
    EXPECT_EQ(semantic.entries()[0], firstEntries[0]);

    // What is cached is what a fresh index loads, and a fresh index over it needs nothing.
    SemanticIndex reopened = index();
    reopened.loadCache();
    EXPECT_EQ(reopened.entries(), semantic.entries());
    // A read that is stopped keeps nothing.
    std::stop_source stopping;
    stopping.request_stop();
    // The index still holds the entries of the load before, so this shows that a stopped load
    // clears them and does not leave the old set in place.
    reopened.loadCache(stopping.get_token());
    EXPECT_TRUE(reopened.isEmpty());
    // Loaded again because the stopped read left nothing to reuse, and the build below is expected
    // to embed nothing.
    reopened.loadCache();
    const CountingEmbedder untouched;
    EXPECT_EQ(reopened.build(clips, untouched), 0U);
    EXPECT_TRUE(untouched.calls().empty());

    // Another model: another cache file, and every clip embedded again.
    const fs::path otherFile = SemanticIndex::cacheURL(library, "mxbai-embed-large", caches);
    EXPECT_NE(otherFile, cacheFile);
    // The content hash includes the model, so even identical clips share nothing between the two
    // indexes.
    SemanticIndex other("mxbai-embed-large", otherFile, library);
    other.loadCache();
    EXPECT_TRUE(other.isEmpty());
    const CountingEmbedder second;
    EXPECT_EQ(other.build(clips, second), 3U);
    EXPECT_TRUE(fs::exists(otherFile));

    // No clips: an empty index and "[]".
    EXPECT_EQ(semantic.build({}, untouched), 0U);
    EXPECT_TRUE(semantic.isEmpty());
    EXPECT_EQ(readText(cacheFile), "[]");
    EXPECT_TRUE(untouched.calls().empty());
}

TEST_F(SemanticIndexTest, SameKeyTwiceCountsTwiceAndTheLaterNewVectorWins) {
    SemanticIndex semantic = index();
    const CountingEmbedder embedder;
    ASSERT_EQ(semantic.build({clip(library, "a.mov", "one")}, embedder), 1U);
    // The unchanged description is reused during the scan; both changed ones go out, the last wins.
    const std::vector<LoadedSidecar> clips = {clip(library, "a.mov", "two"), clip(library, "a.mov", "one"),
                                              clip(library, "a.mov", "three")};
    // The result counts documents that were embedded, not entries: "two" and "three" were both
    // sent although they end up under one key.
    EXPECT_EQ(semantic.build(clips, embedder), 2U);
    const auto entries = semantic.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].vector, CountingEmbedder::vectorFor("Keywords: three\nDescription: A test pattern."));
}

// A first build of a large folder shows its progress vector by vector and can be stopped between
// batches.
TEST_F(SemanticIndexTest, ProgressIsReportedPerVectorAsEachBatchReturnsAndAStopEndsTheBuildBetweenBatches) {
    {
        SemanticIndex small(model, root / "small-cache.json", library);
        std::vector<std::pair<std::size_t, std::size_t>> reported;
        const CountingEmbedder embedder;
        ASSERT_EQ(small.build(threeClips(), embedder,
                              [&](std::size_t done, std::size_t total) { reported.emplace_back(done, total); }),
                  3U);
        EXPECT_THAT(reported, ElementsAre(Pair(1U, 3U), Pair(2U, 3U), Pair(3U, 3U)));
    }

    std::vector<LoadedSidecar> clips;
    // Forty clips make batches of 16, 16 and 8, so the test covers full batches as well as a
    // shorter last one.
    for (int i = 0; i < 40; ++i) {
        clips.push_back(clip(library, "clip" + std::to_string(i) + ".mov", "text " + std::to_string(i)));
    }
    SemanticIndex semantic = index();
    // Recording the number of embedder calls with each report tells progress after each batch from
    // progress that arrives all at once at the end.
    struct Report {
        std::size_t done, total, callsSoFar;
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> reported;
    const CountingEmbedder embedder;
    EXPECT_EQ(semantic.build(clips, embedder,
                             [&](std::size_t done, std::size_t total) {
                                 reported.push_back({done, total, embedder.calls().size()});
                             }),
              40U);
    std::vector<Report> expected;
    for (std::size_t done = 1; done <= 40; ++done) {
        // The batch number rounded up: done 16 gives 31 / 16 = 1, done 17 gives 32 / 16 = 2 and
        // done 33 gives 48 / 16 = 3.
        expected.push_back({done, 40, (done + 15) / 16});
    }
    EXPECT_TRUE(reported == expected) << "one report per vector, each batch's once it has returned";
    EXPECT_EQ(embedder.calls().size(), 3U);
    reported.clear();
    // Only the absence of reports matters here, so the call count of a Report is not filled in.
    semantic.build(clips, embedder, [&](std::size_t done, std::size_t total) { reported.emplace_back(done, total); });
    EXPECT_TRUE(reported.empty()) << "nothing new to embed";

    SemanticIndex fresh = SemanticIndex(model, root / "other-cache.json", library);
    std::stop_source stop;
    const CountingEmbedder counted;
    // The stop is asked for in the first progress report, when the first batch has already
    // returned. The build must throw before a second call, and since neither entries nor file
    // change until every batch is in, nothing of the first batch may remain.
    EXPECT_THROW(fresh.build(
                     clips, counted, [&](std::size_t, std::size_t) { stop.request_stop(); }, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(counted.calls().size(), 1U) << "stopped after the first batch";
    EXPECT_TRUE(fresh.isEmpty());
    EXPECT_FALSE(fs::exists(root / "other-cache.json"));
}

TEST_F(SemanticIndexTest, FailedBuildsLeaveEntriesAndFileAsTheyWere) {
    SemanticIndex semantic = index();
    const CountingEmbedder first;
    ASSERT_EQ(semantic.build({clip(library, "a.mov", "alpha")}, first), 1U);
    // The bytes and entries kept here are the reference for each failure below. All of them share
    // this one index, so a failure that changed something would also show in the checks after it.
    const std::string bytes = readText(cacheFile);
    const auto entries = semantic.entries();
    const std::vector<LoadedSidecar> clips = {clip(library, "b.mov", "beta"), clip(library, "c.mov", "gamma"),
                                              clip(library, "d.mov", "delta")};

    const CountingEmbedder short2([](const std::vector<std::string>&, std::stop_token) {
        return std::vector<std::vector<float>>{{1}, {2}};
    });
    const KLError mismatch = klErrorFrom([&] { semantic.build(clips, short2); });
    EXPECT_EQ(mismatch, KLError::providerDecodeFailure("embedder returned 2 vectors for 3 documents"));
    EXPECT_EQ(mismatch.message(), "Could not parse model response: embedder returned 2 vectors for 3 documents");
    EXPECT_EQ(semantic.entries(), entries);
    EXPECT_EQ(readText(cacheFile), bytes);

    // Over several batches the text counts the vectors received so far and every document to embed.
    std::vector<LoadedSidecar> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back(clip(library, "many" + std::to_string(i) + ".mov", "text " + std::to_string(i)));
    }
    // The count is checked after each batch, so the error names the running total: a short second
    // batch gives 16 + 15 = 31, a short third one 16 + 16 + 7 = 39.
    const std::pair<std::size_t, std::string> shortBatches[] = {
        {0, "embedder returned 15 vectors for 40 documents"},
        {1, "embedder returned 31 vectors for 40 documents"},
        {2, "embedder returned 39 vectors for 40 documents"}, // the last batch holds 8
    };
    for (const auto& [shortBatch, text] : shortBatches) {
        SCOPED_TRACE(text);
        std::size_t batch = 0;
        const CountingEmbedder oneShort([&](const std::vector<std::string>& texts, std::stop_token) {
            // The counter advances once per call, and only the chosen batch returns one vector too
            // few. It is declared inside the loop so that each case starts at batch 0 again.
            return std::vector<std::vector<float>>(texts.size() - (batch++ == shortBatch ? 1 : 0),
                                                   std::vector<float>{1, 2});
        });
        EXPECT_EQ(klErrorFrom([&] { semantic.build(many, oneShort); }).message(),
                  KLError::providerDecodeFailure(text).message());
        EXPECT_EQ(semantic.entries(), entries);
        EXPECT_EQ(readText(cacheFile), bytes);
    }

    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void and could not be stored as an Answer.
    const CountingEmbedder failing(
        [](const std::vector<std::string>&, std::stop_token) -> std::vector<std::vector<float>> {
            throw KLError::providerTransport("connection refused");
        });
    const KLError passed = klErrorFrom([&] { semantic.build(clips, failing); });
    EXPECT_EQ(passed, KLError::providerTransport("connection refused"));
    EXPECT_EQ(semantic.entries(), entries);
    EXPECT_EQ(readText(cacheFile), bytes);

    // Stopped before it starts: the embedder is never asked.
    std::stop_source stopped;
    stopped.request_stop();
    const CountingEmbedder never;
    // The empty braces are the progress callback: a build must work without one.
    EXPECT_THROW(semantic.build(clips, never, {}, stopped.get_token()), CancellationError);
    EXPECT_TRUE(never.calls().empty());

    // Stopped while the embedder works: its answer is not used.
    std::stop_source during;
    const CountingEmbedder stopping([&](const std::vector<std::string>& texts, std::stop_token token) {
        during.request_stop();
        // Shows that the token given to build reaches the embedder, which needs it to break off a
        // long request.
        EXPECT_TRUE(token.stop_requested());
        // A complete and well-formed answer, so only the look at the stop after the embedder
        // returns can keep it out of the index.
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 2});
    });
    EXPECT_THROW(semantic.build(clips, stopping, {}, during.get_token()), CancellationError);
    EXPECT_EQ(semantic.entries(), entries);
    EXPECT_EQ(readText(cacheFile), bytes);
}

TEST_F(SemanticIndexTest, NonFiniteVectorIsRefusedAtWriteSoTheCacheNeverLoadsEmpty) {
    {
        SemanticIndex first = index();
        const CountingEmbedder embedder;
        ASSERT_EQ(first.build({clip(library, "a.mov", "alpha")}, embedder), 1U);
    }
    const std::string bytes = readText(cacheFile);

    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        SemanticIndex semantic = index();
        // With the cache loaded, a.mov is reused and only b.mov goes to the embedder. The bad
        // number therefore lands in b.mov's vector.
        semantic.loadCache();
        const CountingEmbedder poisoned([&](const std::vector<std::string>& texts, std::stop_token) {
            std::vector<std::vector<float>> out(texts.size(), std::vector<float>{0.5F, 0.5F});
            // Only the second component is bad. Sorted by key, b.mov is entry 1, which gives the
            // position [1].vector[1] in the error text.
            out.back()[1] = bad;
            return out;
        });
        try {
            semantic.build({clip(library, "a.mov", "alpha"), clip(library, "b.mov", "beta")}, poisoned);
            ADD_FAILURE() << "the write was not refused";
        } catch (const json::EncodeError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("cannot write the non-finite number ") +
                                                     (std::isnan(bad) ? "nan" : "-inf") + " at [1].vector[1]");
        }
        // The new entries stay in memory; the file keeps its content and still loads.
        EXPECT_THAT(keysOf(semantic), ElementsAre("a.mov", "b.mov"));
        EXPECT_EQ(readText(cacheFile), bytes);
        // The point of the refusal: JSON has no way to write NaN or an infinity, and a file
        // holding one would load as empty and cost every stored vector.
        EXPECT_THAT(keysOf(loaded()), ElementsAre("a.mov"));
    }
}

TEST_F(SemanticIndexTest, WriteFailureIsThrownWithThePath) {
    // A file where the cache folder should be.
    fs::create_directories(caches.parent_path());
    // The cache folder cannot be created where a plain file has its name, so the write fails
    // without any change of permissions.
    writeText(caches, "not a folder");
    SemanticIndex semantic = index();
    const CountingEmbedder embedder;
    try {
        semantic.build(threeClips(), embedder);
        ADD_FAILURE() << "the write did not fail";
    } catch (const PlatformError& error) {
        EXPECT_THAT(std::string(error.what()), ::testing::HasSubstr(cacheFile.string()));
    }
    // Entries are replaced before the file is written, so after a failed write the session can
    // still search with the new vectors.
    EXPECT_FALSE(semantic.isEmpty());
}

TEST_F(SemanticIndexTest, LoadingAcceptsExactlyTheValidCaches) {
    const std::string h(64, 'a');
    // Loading follows the JSON grammar strictly, so 01, 1. and NaN are refused although common
    // number converters take them. A number too small for a float, such as 2.5e-50, is fine, while
    // 1e39 lies beyond the largest float and is not. One bad entry rejects the whole file, so half
    // a cache is never mistaken for a full one.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> keys; // empty: the index stays empty
    } cases[] = {
        {"empty array", " [ ] \n", {}},
        {"written form",
         "[" + entryJSON(h, "a.mov", "[1,2]") + "," + entryJSON(h, "b\\/c.mov", "[]") + "]",
         {"a.mov", "b/c.mov"}},
        {"spaces, other key order, unknown keys of every kind",
         "[\n {\"vector\" : [ 1 , -0 , 1e-5 , 1E+2 , 2.5e-50 ],\t\"extra\": {\"a\": [true, false, null, -1.5e3, "
         "\"s\\\"\", {}]},\r\n  \"filename\": \"x\\u00e9\\ud83c\\udfac.mov\", \"contentHash\": \"h\", \"n\": 1 } ]",
         {"x\u00E9\U0001F3AC.mov"}},
        {"a number longer than the scan window",
         "[" + entryJSON(h, "long.mov", "[0." + std::string(200, '1') + "]") + "]",
         {"long.mov"}},
        {"not JSON", "nope", {}},
        {"an object", "{}", {}},
        {"no contentHash", R"([{"filename":"a.mov","vector":[1]}])", {}},
        {"no vector", R"([{"filename":"a.mov","contentHash":"h"}])", {}},
        {"one of two entries incomplete", "[" + entryJSON(h, "a.mov", "[1]") + R"(,{"filename":"b"}])", {}},
        {"hash not a text", R"([{"contentHash":1,"filename":"a.mov","vector":[1]}])", {}},
        {"null element", "[" + entryJSON(h, "a.mov", "[1,null]") + "]", {}},
        {"text element", "[" + entryJSON(h, "a.mov", "[\"1\"]") + "]", {}},
        {"boolean element", "[" + entryJSON(h, "a.mov", "[true]") + "]", {}},
        {"number beyond a float", "[" + entryJSON(h, "a.mov", "[1e39]") + "]", {}},
        {"leading zero", "[" + entryJSON(h, "a.mov", "[01]") + "]", {}},
        {"bare point", "[" + entryJSON(h, "a.mov", "[1.]") + "]", {}},
        {"NaN literal", "[" + entryJSON(h, "a.mov", "[NaN]") + "]", {}},
        {"trailing comma", "[" + entryJSON(h, "a.mov", "[1]") + ",]", {}},
        {"trailing text", "[" + entryJSON(h, "a.mov", "[1]") + "] x", {}},
        {"cut short", "[" + entryJSON(h, "a.mov", "[1,2"), {}},
        {"lone surrogate", "[" + entryJSON(h, "\\ud83c.mov", "[1]") + "]", {}},
        {"raw line feed in a text", "[" + entryJSON(h, "a\n.mov", "[1]") + "]", {}},
        {"not UTF-8", "[" + entryJSON(h, "a\xC3.mov", "[1]") + "]", {}},
        {"unknown escape", "[" + entryJSON(h, "a\\x.mov", "[1]") + "]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(c.text);
        // No exception is expected for any of these: a cache that cannot be read just means the
        // next build embeds again.
        EXPECT_EQ(keysOf(loaded()), c.keys);
    }

    // The table compares keys only, so this checks once that hash and vector arrive in the right
    // fields.
    writeCache("[" + entryJSON(h, "a.mov", "[1,2]") + "]");
    const auto entries = loaded();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0], (SemanticIndex::Entry{"a.mov", h, {1, 2}}));
}

TEST_F(SemanticIndexTest, LaterDuplicateWinsAndAFailedLoadNeverKeepsOldEntries) {
    writeCache("[" + entryJSON("h1", "a.mov", "[1]") + "," + entryJSON("hb", "b.mov", "[3]") + "," +
               entryJSON("h2", "a.mov", "[2,2]") + "]");
    SemanticIndex semantic = index();
    semantic.loadCache();
    const auto entries = semantic.entries();
    ASSERT_EQ(entries.size(), 2U);
    // The later entry replaces the earlier one as a whole, hash and vector together. A hash from
    // one and a vector from the other would pass as up to date and be reused.
    EXPECT_EQ(entries[0], (SemanticIndex::Entry{"a.mov", "h2", {2, 2}}));
    EXPECT_EQ(entries[1], (SemanticIndex::Entry{"b.mov", "hb", {3}}));

    // The closing bracket is left out, so the file ends too early. The same object is loaded again
    // to show that the two entries above do not survive.
    writeCache("[" + entryJSON("h3", "c.mov", "[1]"));
    semantic.loadCache();
    EXPECT_TRUE(semantic.isEmpty());
    EXPECT_TRUE(semantic.similarities({1}).empty());

    fs::remove(cacheFile);
    // A missing file counts as an empty cache and not as an error, which is the normal state
    // before the first build.
    semantic.loadCache();
    EXPECT_TRUE(semantic.isEmpty());
}

TEST_F(SemanticIndexTest, LargeCacheLoadsBitForBitAndOneBadNumberAnywhereEmptiesIt) {
    // Big enough to be read in several stretches and converted on several threads, with one vector
    // longer than a stretch.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    // A small shift-and-xor generator with a fixed start value, so each run writes the same file
    // and a failure can be repeated. The state must not start at zero, as it would then stay
    // there.
    const auto nextFloat = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The fixed bits with 26 random ones below them give exponents from -7 to 0, so each value
        // is finite and lies from 1/128 up to just under 2. The lowest bit of the state picks the
        // sign.
        return std::bit_cast<float>(static_cast<std::uint32_t>(0x3C000000U | ((state >> 20) & 0x03FFFFFFU))) *
               ((state & 1) != 0 ? -1.0F : 1.0F);
    };
    std::vector<std::vector<float>> vectors(700, std::vector<float>(768));
    vectors[350].resize(400'000);
    std::string text = "[";
    for (std::size_t e = 0; e < vectors.size(); ++e) {
        std::string numbers = "[";
        for (std::size_t i = 0; i < vectors[e].size(); ++i) {
            vectors[e][i] = nextFloat();
            char digits[32];
            // Without a precision to_chars writes the shortest digits that read back as the same
            // float, which is what makes the bit-for-bit check fair.
            numbers.append(digits, std::to_chars(digits, digits + sizeof digits, vectors[e][i]).ptr);
            // After every 97th number the comma comes with a blank before it and a line break
            // after it, so cutting the text into pieces has to cope with whitespace around commas.
            numbers += i + 1 < vectors[e].size() ? (i % 97 == 0 ? " ,\n" : ",") : "]";
        }
        char name[32];
        // Padded with zeros so that the order by name equals the order by number, and entries[e]
        // can be compared with vectors[e] directly.
        std::snprintf(name, sizeof name, "clip%04zu.mov", e);
        text += (e > 0 ? "," : "") + entryJSON("h", name, numbers);
    }
    text += "]";
    // Guards the test itself: with a smaller text the read might fit into too few stretches to
    // show a fault at their borders.
    ASSERT_GT(text.size(), std::size_t{8} << 20);
    writeCache(text);
    const auto entries = loaded();
    ASSERT_EQ(entries.size(), vectors.size());
    for (std::size_t e = 0; e < vectors.size(); ++e) {
        ASSERT_EQ(entries[e].vector.size(), vectors[e].size()) << e;
        EXPECT_EQ(std::memcmp(entries[e].vector.data(), vectors[e].data(), vectors[e].size() * sizeof(float)), 0) << e;
    }

    // Each of these is wrong in a different way: malformed digits, a missing element, another JSON
    // type or a value outside the range of a float.
    for (const char* bad : {"1..5", "--1", "1,,2", "\"1\"", "[1]", "nan", "1e99"}) {
        SCOPED_TRACE(bad);
        std::string broken = text;
        // Searches forward from the clip's name to its vector and on to the opening bracket. This
        // works because entryJSON writes the filename before the vector.
        const std::size_t vector = broken.find("[", broken.find("\"vector\"", broken.find("clip0500.mov")));
        ASSERT_NE(vector, std::string::npos);
        // Put at the front of a vector well inside the file, so the loader has already accepted
        // hundreds of entries when it meets the bad number and must still give them all up.
        broken.insert(vector + 1, std::string(bad) + ",");
        writeCache(broken);
        EXPECT_TRUE(loaded().empty());
    }
}

// A cache of one entry with a long vector: a stop is heard while the file is read and while the
// vector's numbers are converted, not only between entries, and the index then stays empty.
TEST_F(SemanticIndexTest, AStopInsideOneLongEntryEndsTheReadThereAndKeepsNothing) {
    constexpr std::size_t count = 1'200'000;
    std::string numbers = "[";
    for (std::size_t i = 0; i < count; ++i) {
        char digits[32];
        // Multiples of 0.25 are exact in a float and short in decimal, which keeps the text small
        // for its number of elements.
        numbers.append(digits, std::to_chars(digits, digits + sizeof digits, static_cast<float>(i % 977) * 0.25F).ptr);
        numbers += i + 1 < count ? "," : "]";
    }
    const std::string text = "[" + entryJSON(std::string(64, 'a'), "long.mov", numbers) + "]";
    writeCache(text);
    // The first case stops after 3 MiB, which must lie well before the end of the file.
    ASSERT_GT(text.size(), std::size_t{6} << 20);

    using Stage = SemanticIndex::CacheStage;
    struct Case {
        const char* name;
        Stage stage;
        // The stop is asked for at the first checkpoint of the stage with at least this count.
        std::size_t from;
    };
    // The count means bytes for the read and numbers for the conversion. The last case can never
    // be reached, so it runs to the end and proves that the checkpoints alone do no harm.
    const Case cases[] = {
        {"while the file is read", Stage::Read, std::size_t{3} << 20},
        {"at the read that finds the end of the file", Stage::Read, text.size()},
        {"while the vector is converted", Stage::Convert, count / 3},
        {"never", Stage::Read, std::numeric_limits<std::size_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Conversion uses several threads and may report from more than one of them, so the
        // records are kept under a lock.
        std::mutex mutex;
        std::map<Stage, std::vector<std::size_t>> seen;
        std::optional<std::size_t> stoppedAt;
        std::stop_source stop;
        SemanticIndex semantic = index();
        semantic.loadCache(stop.get_token(), [&](Stage stage, std::size_t at) {
            std::lock_guard lock(mutex);
            seen[stage].push_back(at);
            // Only the first checkpoint that qualifies is kept; reports from other threads may
            // still follow it.
            if (stage == c.stage && at >= c.from && !stoppedAt) {
                stoppedAt = at;
                stop.request_stop();
            }
        });
        // No stop was asked for, so this is the "never" case and the whole entry has to be there.
        if (!stoppedAt) {
            ASSERT_EQ(semantic.entries().size(), 1U);
            EXPECT_EQ(semantic.entries()[0].vector.size(), count);
            EXPECT_EQ(seen[Stage::Read].back(), text.size()) << "the last look comes at the end of the file";
            EXPECT_GE(seen[Stage::Convert].size(), 4U) << "looks inside the vector";
            continue;
        }
        EXPECT_TRUE(semantic.isEmpty());
        // Nothing of the stage that heard the stop went on past it.
        EXPECT_EQ(*std::max_element(seen[c.stage].begin(), seen[c.stage].end()), *stoppedAt);
        // Before the end of the file the long vector has no closing bracket yet, so conversion
        // must not have begun. A stop at the end itself allows no such claim.
        if (c.stage == Stage::Read && *stoppedAt < text.size()) {
            EXPECT_TRUE(seen[Stage::Convert].empty()) << "the vector was never whole";
        }
    }
}

// Pages the calling thread has touched for the first time so far.
long pagesFaultedByThisThread() {
    // RUSAGE_THREAD is particular to Linux and counts the calling thread alone, so page faults of
    // the converting threads stay out of the measurement.
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // Minor and major faults together, because a page counts as touched whether or not it had to
    // come from disk.
    return usage.ru_minflt + usage.ru_majflt;
}

// A stop may come at any moment, not only at a checkpoint: between two looks at its stop the read
// does no work that grows with the length of the text it holds. The work is counted in the pages the
// reading thread fills for the first time between two looks, which a copy of the text buffered so
// far would show; and stops asked for at random moments from another thread end the read soon,
// keeping nothing.
TEST_F(SemanticIndexTest, AStopAtAnyMomentOfALongEntryIsHeardSoon) {
    constexpr std::size_t count = 2'600'000;
    std::string numbers = "[";
    // Reserving up front avoids growing a text of many megabytes step by step.
    numbers.reserve(count * 10);
    for (std::size_t i = 0; i < count; ++i) {
        char digits[32];
        numbers.append(digits,
                       std::to_chars(digits, digits + sizeof digits, static_cast<float>(i % 9973) * 0.001F).ptr);
        numbers += i + 1 < count ? "," : "]";
    }
    const std::string text = "[" + entryJSON(std::string(64, 'a'), "long.mov", numbers) + "]";
    writeCache(text);
    // Several times the bound of 8 MiB used below, so a copy of the buffered text would have to
    // exceed it at some point.
    ASSERT_GT(text.size(), std::size_t{20} << 20);

    using Clock = std::chrono::steady_clock;
    using Stage = SemanticIndex::CacheStage;
    const auto pageSize = ::sysconf(_SC_PAGESIZE);
    // Two of the read's stretches of 4 MiB; a copy of the text buffered so far passes it once the
    // text is longer than that.
    const long pagesBetweenLooks = (std::int64_t{8} << 20) / pageSize;
    long mostPages = 0;
    // Empty until the first look, which has no earlier one to be compared with.
    std::optional<long> pagesAtLastLook;
    const auto started = Clock::now();
    {
        SemanticIndex semantic = index();
        semantic.loadCache({}, [&](Stage stage, std::size_t) {
            if (stage == Stage::Read) {
                // Measured inside the callback because the Read checkpoints run on the thread that
                // reads. The difference to the look before is the memory newly filled in between,
                // and the largest difference is kept.
                const long pages = pagesFaultedByThisThread();
                if (pagesAtLastLook) {
                    mostPages = std::max(mostPages, pages - *pagesAtLastLook);
                }
                pagesAtLastLook = pages;
            }
        });
        ASSERT_EQ(semantic.entries().size(), 1U);
        ASSERT_EQ(semantic.entries()[0].vector.size(), count);
    }
    // Serves as the scale for the random stops, so they fall within a load on slow machines as
    // well as on fast ones.
    const auto fullLoad = Clock::now() - started;
    EXPECT_LT(mostPages, pagesBetweenLooks) << "pages filled between two looks at the stop";

    // A fixed seed gives the same shares in each run; only the timing of the machine varies.
    std::mt19937 random(37);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int i = 0; i < 6; ++i) {
        const auto delay = std::chrono::duration_cast<Clock::duration>(fullLoad * share(random));
        SCOPED_TRACE("stop after " + std::to_string(std::chrono::duration<double>(delay).count()) + " s");
        SemanticIndex semantic = index();
        std::stop_source stop;
        // Written by the stopper thread without a lock, so it may be read only after the join
        // below.
        Clock::time_point stoppedAt;
        const auto start = Clock::now();
        std::jthread stopper([&] {
            std::this_thread::sleep_until(start + delay);
            stoppedAt = Clock::now();
            stop.request_stop();
        });
        semantic.loadCache(stop.get_token());
        const auto returned = Clock::now();
        // The read may return before the stop was even asked for. Joining waits for that moment
        // and makes stoppedAt readable.
        stopper.join();
        // A stop that came after the read's last look leaves the whole entry; any other, nothing.
        if (!semantic.isEmpty()) {
            ASSERT_EQ(semantic.entries().size(), 1U);
            EXPECT_EQ(semantic.entries()[0].vector.size(), count);
        }
        // If the load had already returned when the stop came, there is no reaction time to
        // measure.
        if (stoppedAt < returned) {
            // A safety net far above the half second a stop takes at most on a busy machine.
            EXPECT_LT(returned - stoppedAt, std::chrono::seconds(10));
        }
    }
}

TEST_F(SemanticIndexTest, CacheAboveItsSizeBoundLeavesTheIndexEmpty) {
    // Sparse: the size is checked before anything is read.
    writeCache("");
    // One byte above the limit. The file has no real content, so an index that began to read it
    // would work through the whole length for nothing.
    fs::resize_file(cacheFile, static_cast<std::uintmax_t>(SafeFile::maxAggregateBytes) + 1);
    EXPECT_TRUE(loaded().empty());

    const std::string text = "[" + entryJSON("h", "a.mov", "[1]") + "]";
    writeCache(text);
    // The bound is inclusive: a file of exactly the limit loads, and with a limit one byte lower
    // the same file is refused.
    SemanticIndex exact = index(static_cast<std::int64_t>(text.size()));
    exact.loadCache();
    EXPECT_FALSE(exact.isEmpty());
    SemanticIndex under = index(static_cast<std::int64_t>(text.size()) - 1);
    under.loadCache();
    EXPECT_TRUE(under.isEmpty());
}

TEST_F(SemanticIndexTest, FifoAndDeviceCachesAreSkippedWithoutBlocking) {
    fs::create_directories(cacheFile.parent_path());
    // An ordinary open for reading on a FIFO waits until someone opens it for writing. Nobody does
    // here, so a careless loader would hang.
    ASSERT_EQ(::mkfifo(cacheFile.c_str(), 0600), 0);
    EXPECT_TRUE(loaded().empty());
    fs::remove(cacheFile);
    // A device without an end, reached through a symbolic link: reading it up to the end would
    // never finish.
    fs::create_symlink("/dev/zero", cacheFile);
    EXPECT_TRUE(loaded().empty());
    fs::remove(cacheFile);
    // A folder can be opened but not read as a file, and it too must leave the index empty without
    // an exception.
    fs::create_directory(cacheFile);
    EXPECT_TRUE(loaded().empty());
}

TEST_F(SemanticIndexTest, SimilaritiesEqualTheCosineOfEachEntry) {
    SemanticIndex semantic = index();
    // Without entries there is nothing to compare, and the result is an empty list.
    EXPECT_TRUE(semantic.similarities({1, 2, 3}).empty());

    // Enough entries for groups and a rest, and one of another length among them.
    const std::vector<std::vector<float>> vectors = {{1, 0, 0}, {0, 1, 0},    {-1, 0, 0}, {0.5F, 0.25F, -2},
                                                     {3, 4, 5}, {1, 1},       {0, 0, 0},  {1e-7F, 2e-7F, 0},
                                                     {7, 0, 1}, {-2, 3, 0.1F}};
    std::vector<LoadedSidecar> clips;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        clips.push_back(clip(library, "clip" + std::to_string(i) + ".mov", "k" + std::to_string(i)));
    }
    // Hands out all ten vectors whatever it is asked. That works because ten documents fit into a
    // single batch of 16.
    const CountingEmbedder embedder([&](const std::vector<std::string>&, std::stop_token) { return vectors; });
    ASSERT_EQ(semantic.build(clips, embedder), vectors.size());

    const std::vector<float> query = {0.3F, -1.7F, 2.2F};
    // Looked up by key so that the check does not depend on the order in which results come back.
    std::map<std::string, std::vector<float>> byKey;
    for (const auto& entry : semantic.entries()) {
        byKey[entry.filename] = entry.vector;
    }
    const auto results = semantic.similarities(query);
    ASSERT_EQ(results.size(), vectors.size());
    for (const auto& [key, similarity] : results) {
        SCOPED_TRACE(key);
        // Exact equality on purpose: however the index groups its entries for speed, the result
        // must be the same number that cosine gives for the single pair.
        EXPECT_EQ(similarity, EmbeddingMath::cosine(query, byKey.at(key)));
    }

    // The query {1, 2} has the length of clip5 alone, whose {1, 1} gives 3 / sqrt(10), about
    // 0.949. A difference in length counts as 0, and so do a zero query and an empty one, where a
    // plain division would yield NaN.
    for (const std::vector<float>& other :
         {std::vector<float>{1, 2}, std::vector<float>{0, 0, 0}, std::vector<float>{}}) {
        SCOPED_TRACE(::testing::PrintToString(other));
        for (const auto& [key, similarity] : semantic.similarities(other)) {
            EXPECT_EQ(similarity, key == "clip5.mov" && other.size() == 2
                                      ? EmbeddingMath::cosine(other, std::vector<float>{1, 1})
                                      : 0.0)
                << key;
        }
    }
}

TEST_F(SemanticIndexTest, ClipsSharingAFileNameInSubfoldersAreBothFoundOnce) {
    const std::vector<LoadedSidecar> clips = {clip(library / "day 1", "C0001.MP4", "beach"),
                                              clip(library / "day 2", "C0001.MP4", "forest"),
                                              clip(library, "C0001.MP4", "city")};
    SemanticIndex semantic = index();
    const CountingEmbedder embedder([](const std::vector<std::string>& texts, std::stop_token) {
        std::vector<std::vector<float>> out;
        for (const std::string& text : texts) {
            // Three directions chosen so that the query {1, 0} gives exactly 1, 0 and -1, which
            // ties each result to one clip.
            out.push_back(text.find("beach") != std::string::npos    ? std::vector<float>{1, 0}
                          : text.find("forest") != std::string::npos ? std::vector<float>{0, 1}
                                                                     : std::vector<float>{-1, 0});
        }
        return out;
    });
    ASSERT_EQ(semantic.build(clips, embedder), 3U);
    EXPECT_THAT(keysOf(semantic), ElementsAre("C0001.MP4", "day 1/C0001.MP4", "day 2/C0001.MP4"));
    // The key is the sidecar's folder relative to the library plus the file name, so equal names
    // in different folders stay apart.
    EXPECT_EQ(semantic.entryKey(clips[1]), "day 2/C0001.MP4");
    EXPECT_EQ(semantic.entryKey(clips[2]), "C0001.MP4");

    EXPECT_THAT(semantic.similarities({1, 0}, clips),
                ElementsAre(SemanticMatch{clips[0].sidecarURL, 1.0}, SemanticMatch{clips[1].sidecarURL, 0.0},
                            SemanticMatch{clips[2].sidecarURL, -1.0}));
    // A clip without an entry is left out.
    const LoadedSidecar newcomer = clip(library / "day 3", "C0002.MP4", "x");
    // The result skips the newcomer and gives no similarity of 0 for it, so a caller can tell "not
    // indexed" from "not similar".
    EXPECT_THAT(semantic.similarities({0, 1}, {newcomer, clips[1]}),
                ElementsAre(SemanticMatch{clips[1].sidecarURL, 1.0}));
}

// A sidecar at the top of the library naming "day 2/C0001.MP4" would share the key of the clip
// C0001.MP4 in "day 2": one similarity for both, and each build embedding one of them again.
TEST_F(SemanticIndexTest, FileNameHoldingASlashGetsNoEntryAndTheSecondBuildEmbedsNothing) {
    const LoadedSidecar real = clip(library / "day 2", "C0001.MP4", "forest");
    LoadedSidecar forged = clip(library, "day 2/C0001.MP4", "beach");
    // The helper would place this sidecar at the very path of the real one, because the slash in
    // the name reads as a folder. It needs a path of its own to be told apart in the results.
    forged.sidecarURL = library / "forged.description.json";
    const std::vector<float> forest = CountingEmbedder::vectorFor(CompositeDocument::make(real.result()));
    // Both orders are tried because with a shared key the later clip would win, and one order
    // alone could pass by luck.
    for (const bool forgedFirst : {false, true}) {
        SCOPED_TRACE(forgedFirst);
        const std::vector<LoadedSidecar> clips =
            forgedFirst ? std::vector<LoadedSidecar>{forged, real} : std::vector<LoadedSidecar>{real, forged};
        // The second pass finds a cache file left by the first, but without loadCache the index
        // does not consult it and embeds the real clip again.
        SemanticIndex semantic = index();
        const CountingEmbedder embedder;
        EXPECT_EQ(semantic.build(clips, embedder), 1U);
        EXPECT_THAT(embedder.calls(), ElementsAre(ElementsAre(CompositeDocument::make(real.result()))));
        ASSERT_THAT(keysOf(semantic), ElementsAre("day 2/C0001.MP4"));
        EXPECT_EQ(semantic.entries()[0].vector, forest);

        EXPECT_EQ(semantic.build(clips, embedder), 0U);
        EXPECT_EQ(embedder.calls().size(), 1U);
        // Repeated through the file, since a key clash could also show only after the entries were
        // written and read back.
        SemanticIndex reopened = index();
        reopened.loadCache();
        EXPECT_EQ(reopened.build(clips, embedder), 0U);
        EXPECT_EQ(embedder.calls().size(), 1U);

        // A clip without a key is left out of both building and matching, so it cannot borrow the
        // real clip's similarity.
        EXPECT_EQ(semantic.entryKey(forged), std::nullopt);
        EXPECT_THAT(semantic.similarities(forest, clips), ElementsAre(SemanticMatch{real.sidecarURL, 1.0}));

        // Keyword search still finds it in a semantic search.
        std::vector<fs::path> found;
        for (const LibraryMatch& match : LibraryModel::filter(clips, "beach", {}, 10, &semantic, &embedder, 0.5)) {
            found.push_back(match.sidecar.sidecarURL);
        }
        EXPECT_THAT(found, Contains(forged.sidecarURL));
    }
}

TEST_F(SemanticIndexTest, BareNameKeysOfOlderCachesStillMatch) {
    const LoadedSidecar top = clip(library, "top.mov", "t");
    // A matching hash lets the build at the end reuse this entry. The other entry's "h" matches no
    // document.
    const std::string topHash = SemanticIndex::contentHash(model, CompositeDocument::make(top.result()));
    writeCache("[" + entryJSON("h", "C0001.MP4", "[1,0]") + "," + entryJSON(topHash, "top.mov", "[0,1]") + "]");
    SemanticIndex semantic = index();
    semantic.loadCache();
    const LoadedSidecar first = clip(library / "a", "C0001.MP4", "x");
    const LoadedSidecar second = clip(library / "b" / "c", "C0001.MP4", "y");
    // Neither "a/C0001.MP4" nor "b/c/C0001.MP4" is in the cache, so both clips fall back to the
    // entry with the bare name and share its similarity. The matches follow the order of the clips
    // passed in: the first one has the lowest value.
    EXPECT_THAT(semantic.similarities({1, 0}, {top, first, second}),
                ElementsAre(SemanticMatch{top.sidecarURL, 0.0}, SemanticMatch{first.sidecarURL, 1.0},
                            SemanticMatch{second.sidecarURL, 1.0}));

    // Once a clip at the top carries that name, the key is its own.
    const LoadedSidecar owner = clip(library, "C0001.MP4", "z");
    // The owner's full key is the bare name itself. The clip in the subfolder then loses the
    // fallback and is left out, as the vector is known to belong to another clip.
    EXPECT_THAT(semantic.similarities({1, 0}, {first, owner}), ElementsAre(SemanticMatch{owner.sidecarURL, 1.0}));

    // A build keys them apart: the top-level entry is reused, the others are new.
    const CountingEmbedder embedder;
    // A build looks up full keys only, so the fallback for searching does not carry over and the
    // entry under the bare name is dropped.
    EXPECT_EQ(semantic.build({top, first, second}, embedder), 2U);
    EXPECT_THAT(keysOf(semantic), ElementsAre("a/C0001.MP4", "b/c/C0001.MP4", "top.mov"));
}

TEST_F(SemanticIndexTest, SearchesRunWhileABuildWaitsForTheEmbedder) {
    SemanticIndex semantic = index();
    const CountingEmbedder first;
    ASSERT_EQ(semantic.build({clip(library, "a.mov", "alpha")}, first), 1U);

    // One promise signals that the embedder was entered, the other lets it go on. Together they
    // hold the build at a known point without relying on sleeps.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const CountingEmbedder slow([&](const std::vector<std::string>& texts, std::stop_token) {
        // A promise can be set only once. That holds here because the two new documents go out in
        // a single call.
        entered.set_value();
        released.wait();
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 1, 1, 1});
    });
    // Written by the builder thread and read only after the join.
    std::size_t embedded = 0;
    std::jthread builder([&] { embedded = semantic.build(threeClips(), slow); });
    // Without this wait the reads might finish before the build reaches the embedder, and the test
    // would prove nothing.
    entered.get_future().wait();

    // Another thread's reads finish while the embedder is still busy, and see the old entries.
    auto reads = std::async(std::launch::async, [&] {
        // Loading in the middle of a build is allowed too. The file still holds the first build's
        // entry, so the reads see a.mov alone.
        semantic.loadCache();
        return std::make_pair(keysOf(semantic), semantic.similarities({1, 1, 1, 1}).size());
    });
    // The outcome is only stored here. Asserting before the release would leave the test while the
    // embedder still waits, and joining the builder on the way out would never end.
    const bool finished = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    builder.join();
    ASSERT_TRUE(finished);
    const auto [keys, count] = reads.get();
    EXPECT_THAT(keys, ElementsAre("a.mov"));
    EXPECT_EQ(count, 1U);
    // a.mov was reused although the index was loaded again during the build, so just the two new
    // clips were embedded.
    EXPECT_EQ(embedded, 2U);
    EXPECT_THAT(keysOf(semantic), ElementsAre("a.mov", "b.mov", "c.mov"));
}

} // namespace
} // namespace kl
