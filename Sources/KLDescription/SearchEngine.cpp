#include "KLDescription/SearchEngine.h"

#include "KLCore/Cancellation.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/StopListener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace kl {

namespace {

// How well a query word matches a field, as an index into qualityValue.
using Quality = std::uint8_t;
constexpr Quality noMatch = 0;
constexpr Quality fuzzyMatch = 1;
constexpr Quality prefixMatch = 2;
constexpr Quality exactMatch = 3;
constexpr std::array<double, 4> qualityValue = {0.0, 0.5, 0.6, 1.0};

// Both searches add a word's share of a field through here, so that their sums agree to the bit.
inline void addShare(double& total, std::size_t field, Quality quality) {
    total += SearchEngine::fieldWeights[field] * qualityValue[quality];
}

constexpr bool isASCIIWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool isPunctuation(char c) {
    switch (c) {
    case '.':
    case ',':
    case ';':
    case ':':
    case '?':
    case '!':
    case '"':
    case '\'':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '\\':
    case '|':
    case '*':
    case '#':
    case '@':
    case '$':
    case '&':
    case '+':
    case '=':
        return true;
    default:
        return false;
    }
}

// Asked of every token of every text indexed: compares with the few words of the token's length
// instead of hashing it.
bool isStopword(std::string_view token) {
    const auto any = [token](std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), token) != words.end();
    };
    switch (token.size()) {
    case 1:
        return token == "a";
    case 2:
        return any({"an", "or", "of", "in", "on", "at", "to", "by", "as", "is", "be", "me"});
    case 3:
        return any({"and", "the", "for", "are", "was"});
    case 4:
        return any({"with", "from", "were", "show", "find", "clip"});
    case 5:
        return any({"clips", "video"});
    case 6:
        return token == "videos";
    default:
        return false;
    }
}

// Calls emit(std::string&&) for every token of the text that is no stopword.
template <class Emit>
void forEachToken(std::string_view text, Emit&& emit) {
    std::string current;
    const auto flush = [&](bool compose) {
        if (current.empty()) {
            return;
        }
        if (compose) {
            current = SearchText::composed(current);
        }
        // The emitter takes the token or leaves it (a word seen before): either way it is done with.
        if (!isStopword(current)) {
            emit(std::move(current));
        }
        current.clear();
    };
    if (SearchText::isASCII(text)) {
        // Each run between separators is copied once and lower-cased in place.
        const auto separates = [](char c) { return isASCIIWhiteSpace(c) || isPunctuation(c); };
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && separates(text[i])) {
                ++i;
            }
            const std::size_t start = i;
            while (i < text.size() && !separates(text[i])) {
                ++i;
            }
            if (i > start) {
                current.assign(text.substr(start, i - start));
                for (char& c : current) {
                    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                }
                flush(false);
            }
        }
        return;
    }
    // Composed before the walk, so that a character canonically equal to a separator (U+037E
    // GREEK QUESTION MARK is a semicolon) separates too.
    const std::string lowered = text::nfc(text::lowercased(text));
    SearchText::forEachCharacter(lowered, [&](std::string_view character) {
        if (SearchText::isWhiteSpaceCharacter(character) || (character.size() == 1 && isPunctuation(character[0]))) {
            flush(true);
        } else {
            current += character;
        }
    });
    flush(true);
}

// Calls visit(field, text) for every text that the scored fields index, field by field.
template <class Visit>
void forEachFieldText(const DescriptionResult& d, Visit&& visit) {
    const auto list = [&](std::size_t field, const auto& texts) {
        if (texts) {
            for (const Text& text : *texts) {
                visit(field, std::string_view(text));
            }
        }
    };
    const auto one = [&](std::size_t field, const auto& text) {
        if (text) {
            visit(field, std::string_view(*text));
        }
    };
    list(0, d.global.searchKeywords);
    list(1, d.global.themes);
    list(2, d.global.suggestedUseCases);
    list(3, d.global.primarySubjects);
    one(4, d.global.overallSummaryOneLine);
    visit(5, std::string_view(d.summary));
    for (const Shot& shot : d.shots) {
        list(6, shot.tags);
    }
    for (const Shot& shot : d.shots) {
        if (shot.setting) {
            one(7, shot.setting->locationType);
            one(7, shot.setting->environment);
            one(7, shot.setting->timeOfDay);
            one(7, shot.setting->weather);
            one(7, shot.setting->lighting);
        }
    }
    for (const Shot& shot : d.shots) {
        one(8, shot.cameraMotion);
    }
    for (const Shot& shot : d.shots) {
        one(9, shot.shotType);
    }
    for (const Shot& shot : d.shots) {
        one(10, shot.framingNotes);
    }
    for (const Shot& shot : d.shots) {
        list(11, shot.onScreenText);
    }
    if (d.transcript && !d.transcript->text.empty()) {
        visit(12, std::string_view(d.transcript->text));
    }
}

bool hasTranscriptField(const DescriptionResult& d) { return d.transcript && !d.transcript->text.empty(); }

// A composed text seen as characters, for prefix and edit-distance comparisons. Characters of
// composed texts are compared by their bytes.
struct Word {
    explicit Word(std::string_view composedText) : text(composedText) {
        ascii = SearchText::isASCII(text) && text.find("\r\n") == std::string_view::npos;
        if (ascii) {
            length = text.size();
        } else {
            characters = SearchText::characters(text);
            length = characters.size();
        }
    }

    std::string_view at(std::size_t i) const { return ascii ? text.substr(i, 1) : std::string_view(characters[i]); }

    std::string_view text;
    std::size_t length = 0;
    bool ascii = true;
    std::vector<std::string> characters;
};

std::size_t lengthGap(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

template <class Equal>
bool levenshteinWithin(std::size_t n, std::size_t m, int threshold, Equal equal) {
    if (threshold < 0 || lengthGap(n, m) > static_cast<std::size_t>(threshold)) {
        return false;
    }
    const auto limit = static_cast<std::size_t>(threshold);
    if (n == 0) {
        return m <= limit;
    }
    if (m == 0) {
        return n <= limit;
    }
    constexpr std::size_t inlineCells = 64;
    std::array<std::size_t, inlineCells> previousInline{};
    std::array<std::size_t, inlineCells> currentInline{};
    std::vector<std::size_t> previousHeap;
    std::vector<std::size_t> currentHeap;
    std::size_t* previous = previousInline.data();
    std::size_t* current = currentInline.data();
    if (m + 1 > inlineCells) {
        previousHeap.resize(m + 1);
        currentHeap.resize(m + 1);
        previous = previousHeap.data();
        current = currentHeap.data();
    }
    for (std::size_t j = 0; j <= m; ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = i;
        std::size_t rowMinimum = current[0];
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t substitution = previous[j - 1] + (equal(i - 1, j - 1) ? 0 : 1);
            current[j] = std::min({substitution, current[j - 1] + 1, previous[j] + 1});
            rowMinimum = std::min(rowMinimum, current[j]);
        }
        if (rowMinimum > limit) {
            return false;
        }
        std::swap(previous, current);
    }
    return previous[m] <= limit;
}

bool within(const Word& a, const Word& b, int threshold) {
    if (a.ascii && b.ascii) {
        return levenshteinWithin(a.length, b.length, threshold,
                                 [&](std::size_t i, std::size_t j) { return a.text[i] == b.text[j]; });
    }
    return levenshteinWithin(a.length, b.length, threshold,
                             [&](std::size_t i, std::size_t j) { return a.at(i) == b.at(j); });
}

// Whether t is longer than q and its first characters are q's.
bool extendsWord(const Word& t, const Word& q) {
    if (t.length <= q.length || !t.text.starts_with(q.text)) {
        return false;
    }
    if (t.ascii) {
        return true;
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < q.length; ++i) {
        bytes += t.characters[i].size();
    }
    return bytes == q.text.size();
}

int fuzzyThreshold(const Word& q) { return q.length <= 9 ? 1 : 2; }

// The match of a token that differs from the query word: prefix, fuzzy or none.
Quality relation(const Word& q, const Word& t) {
    if (q.length < 3) {
        return noMatch;
    }
    if (extendsWord(t, q)) {
        return prefixMatch;
    }
    const int threshold = fuzzyThreshold(q);
    if (q.length >= 5 && lengthGap(t.length, q.length) <= static_cast<std::size_t>(threshold) &&
        within(q, t, threshold)) {
        return fuzzyMatch;
    }
    return noMatch;
}

// The plain scan of one field's tokens.
Quality fieldQuality(const std::string& word, const Word& q, const ScoredField& field) {
    if (field.tokens.contains(word)) {
        return exactMatch;
    }
    if (q.length < 3) {
        return noMatch;
    }
    Quality best = noMatch;
    for (const std::string& token : field.tokens) {
        const Quality r = relation(q, Word(token));
        if (r == prefixMatch) {
            return prefixMatch;
        }
        best = std::max(best, r);
    }
    return best;
}

// The query's words: in query order with repetitions, and each distinct one once.
struct QueryWords {
    explicit QueryWords(std::vector<std::string> all) : words(std::move(all)) {
        std::unordered_map<std::string, std::size_t> seen;
        for (const std::string& word : words) {
            const auto [it, inserted] = seen.try_emplace(word, distinct.size());
            if (inserted) {
                distinct.push_back(word);
            }
            distinctOf.push_back(it->second);
        }
        views.reserve(distinct.size());
        for (const std::string& word : distinct) {
            views.emplace_back(word);
        }
    }

    // `views` point into `distinct`.
    QueryWords(const QueryWords&) = delete;
    QueryWords& operator=(const QueryWords&) = delete;

    bool empty() const { return words.empty(); }

    std::vector<std::string> words;
    std::vector<std::string> distinct;
    std::vector<std::size_t> distinctOf;
    std::vector<Word> views; // one per distinct word
};

// The selection is folded once per search, not once per clip.
bool passes(const DescriptionResult& d, const FoldedFacetSelection& facets,
            const std::vector<SearchPredicate>& predicates) {
    return (facets.empty() || facets.matches(d)) && holdsAll(predicates, d);
}

// A keyword hit before it is made into a SearchHit: which clip, and its score.
struct Scored {
    std::size_t clip = 0;
    double score = 0;
};

// The hits of a keyword search in clip order, and the matched terms of each hit's clip.
struct KeywordHits {
    std::vector<Scored> hits;
    std::function<std::vector<std::string>(std::size_t clip)> terms;
};

// The clips of a plain search: indexed descriptions, with their file names in sort form.
class PlainClips {
public:
    explicit PlainClips(const std::vector<IndexedResult>& items) : items_(items) {
        keys_.reserve(items.size());
        for (const IndexedResult& item : items) {
            keys_.push_back(SearchText::composed(item.result.source.filename));
        }
    }
    std::size_t size() const { return items_.size(); }
    const DescriptionResult& description(std::size_t clip) const { return items_[clip].result; }
    const std::filesystem::path& sidecar(std::size_t clip) const { return items_[clip].sidecarURL; }
    const std::string& key(std::size_t clip) const { return keys_[clip]; }
    std::optional<std::size_t> find(const std::filesystem::path& sidecarURL) const {
        if (positions_.empty()) {
            for (std::size_t i = 0; i < items_.size(); ++i) {
                positions_.try_emplace(items_[i].sidecarURL.native(), i);
            }
        }
        const auto it = positions_.find(sidecarURL.native());
        return it == positions_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    const std::vector<IndexedResult>& items_;
    std::vector<std::string> keys_;
    mutable std::unordered_map<std::string, std::size_t> positions_;
};

// Orders hits as every search does (greater score, then file name, then input order) and keeps the
// first `limit`.
template <class Clips>
void rankTop(std::vector<Scored>& hits, std::size_t limit, const Clips& clips) {
    const auto before = [&](const Scored& a, const Scored& b) {
        if (a.score != b.score) {
            return a.score > b.score;
        }
        const int names = clips.key(a.clip).compare(clips.key(b.clip));
        return names != 0 ? names < 0 : a.clip < b.clip;
    };
    if (limit < hits.size()) {
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(), before);
        hits.resize(limit);
    } else {
        std::sort(hits.begin(), hits.end(), before);
    }
}

template <class Clips, class Terms>
std::vector<SearchHit> makeHits(const std::vector<Scored>& ranked, const Clips& clips, Terms terms) {
    std::vector<SearchHit> out;
    out.reserve(ranked.size());
    for (const Scored& scored : ranked) {
        const DescriptionResult& d = clips.description(scored.clip);
        out.push_back(SearchHit{std::string(d.source.filename), scored.score, plainText(d.global.overallSummaryOneLine),
                                terms(scored.clip), clips.sidecar(scored.clip)});
    }
    return out;
}

template <class Clips>
std::vector<SearchHit> rankedHits(KeywordHits found, std::size_t limit, const Clips& clips) {
    rankTop(found.hits, limit, clips);
    return makeHits(found.hits, clips, found.terms);
}

// The distinct words that matched, sorted; `matched` flags them by distinct index.
std::vector<std::string> matchedTerms(const QueryWords& query, const std::vector<bool>& matched) {
    std::vector<std::string> terms;
    for (std::size_t d = 0; d < query.distinct.size(); ++d) {
        if (matched[d]) {
            terms.push_back(query.distinct[d]);
        }
    }
    std::sort(terms.begin(), terms.end());
    return terms;
}

// The keyword search as a plain scan of every indexed description.
KeywordHits plainSearch(const ParsedQuery& parsed, const QueryWords& query, const std::vector<IndexedResult>& in,
                        const FoldedFacetSelection& facets) {
    KeywordHits found;
    auto terms = std::make_shared<std::unordered_map<std::size_t, std::vector<std::string>>>();
    found.terms = [terms](std::size_t clip) {
        const auto it = terms->find(clip);
        return it == terms->end() ? std::vector<std::string>{} : it->second;
    };
    if (query.empty() && parsed.predicates.empty() && facets.empty()) {
        return found;
    }
    std::vector<bool> matched(query.distinct.size());
    for (std::size_t clip = 0; clip < in.size(); ++clip) {
        const IndexedResult& item = in[clip];
        if (!passes(item.result, facets, parsed.predicates)) {
            continue;
        }
        if (query.empty()) {
            found.hits.push_back({clip, 0});
            continue;
        }
        double total = 0;
        std::fill(matched.begin(), matched.end(), false);
        for (std::size_t w = 0; w < query.words.size(); ++w) {
            const std::size_t d = query.distinctOf[w];
            for (std::size_t field = 0; field < item.scoredFields.size(); ++field) {
                const Quality quality = fieldQuality(query.distinct[d], query.views[d], item.scoredFields[field]);
                if (quality != noMatch) {
                    addShare(total, field, quality);
                    matched[d] = true;
                }
            }
        }
        if (total > 0) {
            found.hits.push_back({clip, total});
            (*terms)[clip] = matchedTerms(query, matched);
        }
    }
    return found;
}

double boundedWeight(double weight) {
    if (!(weight > 0)) {
        return 0;
    }
    return std::min(weight, 1.0);
}

// Blends the keyword hits (all of them) with the similarities.
template <class Clips>
std::vector<SearchHit> blend(KeywordHits keyword, const ParsedQuery& parsed, const QueryWords& query,
                             const FoldedFacetSelection& facets, const Clips& clips,
                             const std::vector<SemanticMatch>& semantic, double semanticWeight, double semanticFloor,
                             std::size_t limit) {
    const double w = boundedWeight(semanticWeight);

    // Normalizing needs only the lowest and the highest score, so the keyword hits need no order.
    std::vector<double> scores;
    scores.reserve(keyword.hits.size());
    for (const Scored& hit : keyword.hits) {
        scores.push_back(hit.score);
    }
    const std::vector<double> normalized = SearchEngine::normalizeScores(scores);
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> keywordOf(clips.size(), none);
    for (std::size_t i = 0; i < keyword.hits.size(); ++i) {
        keywordOf[keyword.hits[i].clip] = static_cast<std::uint32_t>(i);
    }

    std::vector<double> semanticOf(clips.size(), 0.0);
    std::vector<bool> hasSemantic(clips.size(), false);
    bool anySemantic = false;
    for (const SemanticMatch& match : semantic) {
        if (!std::isfinite(match.similarity)) {
            continue;
        }
        const std::optional<std::size_t> clip = clips.find(match.sidecarURL);
        if (!clip) {
            continue;
        }
        if (keywordOf[*clip] == none &&
            (!(match.similarity >= semanticFloor) || !passes(clips.description(*clip), facets, parsed.predicates))) {
            continue;
        }
        semanticOf[*clip] = (match.similarity + 1) * 0.5;
        hasSemantic[*clip] = true;
        anySemantic = true;
    }
    if (query.empty() && parsed.predicates.empty() && facets.empty() && !anySemantic) {
        return {};
    }

    std::vector<Scored> hits;
    hits.reserve(keyword.hits.size());
    for (std::size_t i = 0; i < keyword.hits.size(); ++i) {
        const std::size_t clip = keyword.hits[i].clip;
        hits.push_back({clip, (1 - w) * normalized[i] + w * semanticOf[clip]});
    }
    for (std::size_t clip = 0; clip < clips.size(); ++clip) {
        if (hasSemantic[clip] && keywordOf[clip] == none) {
            hits.push_back({clip, (1 - w) * 0.0 + w * semanticOf[clip]});
        }
    }
    rankTop(hits, limit, clips);
    return makeHits(hits, clips, [&](std::size_t clip) {
        return keywordOf[clip] == none ? std::vector<std::string>{} : keyword.terms(clip);
    });
}

} // namespace

IndexedResult::IndexedResult(DescriptionResult description, std::filesystem::path sidecar)
    : result(std::move(description)), sidecarURL(std::move(sidecar)),
      scoredFields(SearchEngine::buildScoredFields(result)) {}

namespace SearchEngine {

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    forEachToken(text, [&](std::string&& token) { tokens.push_back(std::move(token)); });
    return tokens;
}

std::vector<ScoredField> buildScoredFields(const DescriptionResult& description) {
    std::vector<ScoredField> fields(hasTranscriptField(description) ? fieldCount : fieldCount - 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i].weight = fieldWeights[i];
    }
    forEachFieldText(description, [&](std::size_t field, std::string_view text) {
        forEachToken(text, [&](std::string&& token) { fields[field].tokens.insert(std::move(token)); });
    });
    return fields;
}

bool editDistanceWithinThreshold(std::string_view a, std::string_view b, int threshold) {
    const std::string first = SearchText::composed(a);
    const std::string second = SearchText::composed(b);
    return within(Word(first), Word(second), threshold);
}

std::vector<double> normalizeScores(const std::vector<double>& scores) {
    if (scores.empty()) {
        return {};
    }
    if (scores.size() == 1) {
        return {1.0};
    }
    const auto [lo, hi] = std::minmax_element(scores.begin(), scores.end());
    const double low = *lo;
    const double range = *hi - low;
    std::vector<double> out;
    out.reserve(scores.size());
    for (const double score : scores) {
        out.push_back(range > 0 ? (score - low) / range : 0.0);
    }
    return out;
}

std::vector<SearchHit> search(std::string_view query, const std::vector<IndexedResult>& in,
                              const FacetSelection& facets, std::size_t limit) {
    const ParsedQuery parsed = PredicateParser::parse(query);
    const QueryWords words(tokenize(parsed.freeText));
    return rankedHits(plainSearch(parsed, words, in, FoldedFacetSelection(facets)), limit, PlainClips(in));
}

std::vector<SearchHit> search(std::string_view query, const std::vector<DescriptionResult>& in,
                              const FacetSelection& facets, std::size_t limit) {
    std::vector<IndexedResult> indexed;
    indexed.reserve(in.size());
    for (const DescriptionResult& description : in) {
        indexed.emplace_back(description);
    }
    return search(query, indexed, facets, limit);
}

std::vector<SearchHit> hybridSearch(std::string_view query, const std::vector<IndexedResult>& in,
                                    const std::vector<SemanticMatch>& semantic, double semanticWeight,
                                    double semanticFloor, const FacetSelection& facets, std::size_t limit) {
    const ParsedQuery parsed = PredicateParser::parse(query);
    const QueryWords words(tokenize(parsed.freeText));
    const FoldedFacetSelection folded(facets);
    return blend(plainSearch(parsed, words, in, folded), parsed, words, folded, PlainClips(in), semantic,
                 semanticWeight, semanticFloor, limit);
}

} // namespace SearchEngine

// ---------------------------------------------------------------------------------------------
// The index of a loaded list.

struct SearchIndex::Vocabulary {
    // The distinct tokens, sorted by their bytes, so that the tokens extending a word are adjacent.
    std::vector<std::string> tokens;
    std::vector<Word> words; // views of `tokens`
    std::unordered_map<std::string_view, std::uint32_t> ids;
    // Token ids by character count, for the fuzzy comparison.
    std::vector<std::vector<std::uint32_t>> byLength;
    // The clips and fields that hold each token: postings[postingStart[id] … postingStart[id + 1]),
    // each clip × 16 + field, in clip order.
    std::vector<std::size_t> postingStart;
    std::vector<std::uint32_t> postings;
    // Each clip's file name in sort form.
    std::vector<std::string> keys;

    // Every token that matches the word, with the quality of the match.
    std::vector<std::pair<std::uint32_t, Quality>> match(const std::string& word, const Word& q) const {
        std::unordered_map<std::uint32_t, Quality> found;
        if (const auto it = ids.find(word); it != ids.end()) {
            found[it->second] = exactMatch;
        }
        if (q.length >= 3) {
            auto first = std::lower_bound(tokens.begin(), tokens.end(), word);
            for (auto it = first; it != tokens.end() && it->starts_with(word); ++it) {
                const auto id = static_cast<std::uint32_t>(it - tokens.begin());
                if (*it != word && extendsWord(words[id], q)) {
                    found[id] = prefixMatch;
                }
            }
        }
        if (q.length >= 5) {
            const int threshold = fuzzyThreshold(q);
            const std::size_t low = q.length - static_cast<std::size_t>(threshold);
            const std::size_t high = std::min(q.length + static_cast<std::size_t>(threshold) + 1, byLength.size());
            for (std::size_t length = low; length < high; ++length) {
                for (const std::uint32_t id : byLength[length]) {
                    if (!found.contains(id) && within(q, words[id], threshold)) {
                        found[id] = fuzzyMatch;
                    }
                }
            }
        }
        return {found.begin(), found.end()};
    }
};

namespace {

constexpr std::size_t fieldBits = 4;
constexpr std::uint32_t fieldMask = (1U << fieldBits) - 1;
constexpr std::size_t maximumClips = std::size_t{1} << (32 - fieldBits);

} // namespace

namespace {

// A build listens for its stop after each clip whose texts it split into words, every so many words
// inside a long text, and every so many words, clips and postings as it puts them together.
using Listener = StopListener;

// The tokens of a contiguous run of clips: distinct tokens numbered in order of first appearance,
// and one (token, clip × 16 + field) pair per distinct token of each field, in clip order.
struct TokenizedRun {
    std::size_t first = 0;
    std::size_t last = 0;
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<const std::string*> tokens; // by local id; point into `ids`
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::exception_ptr failure;

    // Stops at the first failure of any run, a stop included, which `failed` tells the others.
    void tokenize(const std::vector<LoadedSidecar>& list, const Listener& listener, std::atomic<bool>& failed) {
        try {
            std::array<std::vector<std::uint32_t>, SearchEngine::fieldCount> fieldTokens;
            // By local id, the posting + 1 of the field that listed the token last: a word repeated
            // in a field (a transcript says "harbour" hundreds of times) is listed there once.
            std::vector<std::uint32_t> listedIn;
            std::size_t words = 0;
            const auto listen = [&] {
                if (failed.load(std::memory_order_relaxed)) {
                    throw Abandoned();
                }
                listener.listen();
            };
            for (std::size_t clip = first; clip < last; ++clip) {
                listen();
                for (auto& fieldIds : fieldTokens) {
                    fieldIds.clear();
                }
                forEachFieldText(list[clip].result(), [&](std::size_t field, std::string_view text) {
                    const auto mark = static_cast<std::uint32_t>((clip << fieldBits) | field) + 1;
                    forEachToken(text, [&](std::string&& token) {
                        if (++words % Listener::itemsBetweenChecks == 0) {
                            listen();
                        }
                        const auto [it, inserted] =
                            ids.try_emplace(std::move(token), static_cast<std::uint32_t>(tokens.size()));
                        if (inserted) {
                            tokens.push_back(&it->first);
                            listedIn.push_back(0);
                        }
                        if (listedIn[it->second] != mark) {
                            listedIn[it->second] = mark;
                            fieldTokens[field].push_back(it->second);
                        }
                    });
                });
                for (std::size_t field = 0; field < fieldTokens.size(); ++field) {
                    auto& fieldIds = fieldTokens[field];
                    std::sort(fieldIds.begin(), fieldIds.end());
                    const auto posting = static_cast<std::uint32_t>((clip << fieldBits) | field);
                    for (const std::uint32_t id : fieldIds) {
                        pairs.emplace_back(id, posting);
                    }
                }
            }
            listen();
        } catch (const Abandoned&) {
            // Another run failed: its failure is the build's.
        } catch (...) {
            failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }

private:
    struct Abandoned {};
};

// Less text than this is not worth a thread of its own. A clip counts as its indexed texts' bytes
// and a little more for its fields: clips differ in size by a thousand times (a short clip and an
// hour of transcript), so the list is shared out by its text, not by its clips.
constexpr std::size_t bytesPerThread = 1 << 20;
constexpr std::size_t bytesPerClip = 256;

std::size_t indexedBytes(const DescriptionResult& d) {
    std::size_t bytes = bytesPerClip;
    forEachFieldText(d, [&](std::size_t, std::string_view text) { bytes += text.size(); });
    return bytes;
}

// Tokenizes the list in runs of about equal text, on several threads when it is long; all are
// joined before returning. A failure of any run, a stop included, ends them all and is thrown here.
std::vector<TokenizedRun> tokenizeRuns(const std::vector<LoadedSidecar>& list, const Listener& listener) {
    // before[i]: the bytes of the clips before clip i.
    std::vector<std::size_t> before(list.size() + 1, 0);
    for (std::size_t clip = 0; clip < list.size(); ++clip) {
        listener.listenAt(clip);
        before[clip + 1] = before[clip] + indexedBytes(list[clip].result());
    }
    const std::size_t total = before.back();
    const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t most = std::max<std::size_t>(1, std::min(hardware, list.size()));
    const std::size_t count = std::clamp<std::size_t>(total / bytesPerThread, 1, most);
    std::vector<TokenizedRun> runs(count);
    // Each run starts at the first clip whose text begins at or after its share of the whole.
    const auto start = [&](std::size_t r) {
        const auto at = std::lower_bound(before.begin(), before.end() - 1, total / count * r);
        return r == 0 ? std::size_t{0} : static_cast<std::size_t>(at - before.begin());
    };
    for (std::size_t r = 0; r < count; ++r) {
        runs[r].first = start(r);
        runs[r].last = r + 1 == count ? list.size() : start(r + 1);
    }
    std::atomic<bool> failed = false;
    {
        std::vector<std::jthread> threads;
        std::size_t started = 1;
        try {
            for (; started < count; ++started) {
                threads.emplace_back(
                    [&runs, &list, &listener, &failed, started] { runs[started].tokenize(list, listener, failed); });
            }
        } catch (const std::system_error&) {
            // No more threads to be had: the rest runs here.
        }
        runs[0].tokenize(list, listener, failed);
        for (std::size_t r = started; r < count; ++r) {
            runs[r].tokenize(list, listener, failed);
        }
    }
    for (const TokenizedRun& run : runs) {
        if (run.failure) {
            std::rethrow_exception(run.failure);
        }
    }
    return runs;
}

} // namespace

SearchIndex::SearchIndex(std::shared_ptr<const std::vector<LoadedSidecar>> sidecars, std::stop_token stop,
                         const Checkpoint& onCheckpoint)
    : sidecars_(sidecars ? std::move(sidecars) : std::make_shared<const std::vector<LoadedSidecar>>()) {
    const std::vector<LoadedSidecar>& list = *sidecars_;
    if (list.size() > maximumClips) {
        throw std::length_error("A library of more than " + std::to_string(maximumClips) +
                                " clips cannot be searched.");
    }
    const Listener listener(std::move(stop), onCheckpoint);
    auto vocabulary = std::make_unique<Vocabulary>();
    Vocabulary& v = *vocabulary;
    v.keys.reserve(list.size());
    positions_.reserve(list.size());
    for (std::size_t clip = 0; clip < list.size(); ++clip) {
        listener.listenAt(clip);
        positions_.try_emplace(list[clip].sidecarURL.native(), clip);
        v.keys.push_back(SearchText::composed(list[clip].result().source.filename));
    }

    std::vector<TokenizedRun> runs = tokenizeRuns(list, listener);

    // One vocabulary in byte order, and each run's local numbers mapped into it.
    std::size_t step = 0;
    for (const TokenizedRun& run : runs) {
        for (const std::string* token : run.tokens) {
            listener.listenAt(++step);
            v.tokens.push_back(*token);
        }
    }
    listener.listen();
    std::sort(v.tokens.begin(), v.tokens.end());
    listener.listen();
    v.tokens.erase(std::unique(v.tokens.begin(), v.tokens.end()), v.tokens.end());
    std::vector<std::vector<std::uint32_t>> global(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        global[r].reserve(runs[r].tokens.size());
        for (const std::string* token : runs[r].tokens) {
            listener.listenAt(++step);
            const auto at = std::lower_bound(v.tokens.begin(), v.tokens.end(), *token);
            global[r].push_back(static_cast<std::uint32_t>(at - v.tokens.begin()));
        }
        runs[r].ids.clear();
        runs[r].tokens.clear();
    }

    v.words.reserve(v.tokens.size());
    v.ids.reserve(v.tokens.size());
    for (std::uint32_t id = 0; id < v.tokens.size(); ++id) {
        listener.listenAt(++step);
        v.words.emplace_back(v.tokens[id]);
        v.ids.emplace(v.tokens[id], id);
        const std::size_t length = v.words.back().length;
        if (v.byLength.size() <= length) {
            v.byLength.resize(length + 1);
        }
        v.byLength[length].push_back(id);
    }

    // Postings by token; runs in list order keep each token's clips in clip order.
    v.postingStart.assign(v.tokens.size() + 1, 0);
    std::size_t total = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const auto& [local, posting] : runs[r].pairs) {
            listener.listenAt(++step);
            ++v.postingStart[global[r][local] + 1];
        }
        total += runs[r].pairs.size();
    }
    for (std::size_t id = 0; id < v.tokens.size(); ++id) {
        v.postingStart[id + 1] += v.postingStart[id];
    }
    // Made a mebibyte at a time: zeroing fresh pages is slow on a loaded machine.
    v.postings.reserve(total);
    while (v.postings.size() < total) {
        listener.listen();
        v.postings.resize(std::min(total, v.postings.size() + (std::size_t{1} << 18)));
    }
    std::vector<std::size_t> next(v.postingStart.begin(), v.postingStart.end() - 1);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const auto& [local, posting] : runs[r].pairs) {
            listener.listenAt(++step);
            v.postings[next[global[r][local]]++] = posting;
        }
        runs[r].pairs = {};
    }
    listener.listen();
    vocabulary_ = std::move(vocabulary);
}

SearchIndex::~SearchIndex() = default;

std::size_t SearchIndex::vocabularySize() const { return vocabulary_->tokens.size(); }

std::optional<std::size_t> SearchIndex::position(const std::filesystem::path& sidecarURL) const {
    const auto it = positions_.find(sidecarURL.native());
    return it == positions_.end() ? std::nullopt : std::optional(it->second);
}

namespace {

// The clips of an index search: the loaded list, with file names in sort form made once.
class IndexClips {
public:
    IndexClips(const SearchIndex& index, const std::vector<std::string>& keys) : index_(index), keys_(keys) {}
    std::size_t size() const { return index_.sidecars().size(); }
    const DescriptionResult& description(std::size_t clip) const { return index_.sidecars()[clip].result(); }
    const std::filesystem::path& sidecar(std::size_t clip) const { return index_.sidecars()[clip].sidecarURL; }
    const std::string& key(std::size_t clip) const { return keys_[clip]; }
    std::optional<std::size_t> find(const std::filesystem::path& sidecarURL) const {
        return index_.position(sidecarURL);
    }

private:
    const SearchIndex& index_;
    const std::vector<std::string>& keys_;
};

// What an index search found for each clip that a query word reaches: the best quality of each
// distinct word in each field.
struct WordCells {
    static constexpr std::uint32_t noSlot = std::numeric_limits<std::uint32_t>::max();

    std::vector<std::string> distinct;
    std::size_t stride = 0;
    std::vector<std::uint32_t> slotOf; // by clip
    std::vector<std::size_t> clips;    // by slot
    std::vector<Quality> qualities;    // slot × stride

    const Quality* cells(std::size_t clip) const { return &qualities[slotOf[clip] * stride]; }

    std::vector<std::string> terms(std::size_t clip) const {
        std::vector<std::string> out;
        if (slotOf[clip] == noSlot) {
            return out;
        }
        const Quality* row = cells(clip);
        for (std::size_t d = 0; d < distinct.size(); ++d) {
            const Quality* fields = row + d * SearchEngine::fieldCount;
            if (std::any_of(fields, fields + SearchEngine::fieldCount, [](Quality q) { return q != noMatch; })) {
                out.push_back(distinct[d]);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The keyword search through the vocabulary.
KeywordHits indexedSearch(const ParsedQuery& parsed, const QueryWords& query, const std::vector<LoadedSidecar>& list,
                          const SearchIndex::Vocabulary& v, const FoldedFacetSelection& facets) {
    KeywordHits found;
    found.terms = [](std::size_t) { return std::vector<std::string>{}; };
    if (query.empty() && parsed.predicates.empty() && facets.empty()) {
        return found;
    }
    if (query.empty()) {
        for (std::size_t clip = 0; clip < list.size(); ++clip) {
            if (passes(list[clip].result(), facets, parsed.predicates)) {
                found.hits.push_back({clip, 0});
            }
        }
        return found;
    }

    auto cells = std::make_shared<WordCells>();
    cells->distinct = query.distinct;
    cells->stride = query.distinct.size() * SearchEngine::fieldCount;
    cells->slotOf.assign(list.size(), WordCells::noSlot);
    for (std::size_t d = 0; d < query.distinct.size(); ++d) {
        for (const auto& [id, quality] : v.match(query.distinct[d], query.views[d])) {
            for (std::size_t p = v.postingStart[id]; p < v.postingStart[id + 1]; ++p) {
                const std::size_t clip = v.postings[p] >> fieldBits;
                const std::size_t field = v.postings[p] & fieldMask;
                std::uint32_t& slot = cells->slotOf[clip];
                if (slot == WordCells::noSlot) {
                    slot = static_cast<std::uint32_t>(cells->clips.size());
                    cells->clips.push_back(clip);
                    cells->qualities.resize(cells->qualities.size() + cells->stride, noMatch);
                }
                Quality& cell = cells->qualities[slot * cells->stride + d * SearchEngine::fieldCount + field];
                cell = std::max(cell, quality);
            }
        }
    }
    std::vector<std::size_t> reached = cells->clips;
    std::sort(reached.begin(), reached.end());

    for (const std::size_t clip : reached) {
        if (!passes(list[clip].result(), facets, parsed.predicates)) {
            continue;
        }
        const Quality* row = cells->cells(clip);
        double total = 0;
        for (std::size_t w = 0; w < query.words.size(); ++w) {
            const Quality* fields = row + query.distinctOf[w] * SearchEngine::fieldCount;
            for (std::size_t field = 0; field < SearchEngine::fieldCount; ++field) {
                if (fields[field] != noMatch) {
                    addShare(total, field, fields[field]);
                }
            }
        }
        if (total > 0) {
            found.hits.push_back({clip, total});
        }
    }
    found.terms = [cells](std::size_t clip) { return cells->terms(clip); };
    return found;
}

} // namespace

std::vector<SearchHit> SearchIndex::search(std::string_view query, const FacetSelection& facets,
                                           std::size_t limit) const {
    const ParsedQuery parsed = PredicateParser::parse(query);
    const QueryWords words(SearchEngine::tokenize(parsed.freeText));
    return rankedHits(indexedSearch(parsed, words, *sidecars_, *vocabulary_, FoldedFacetSelection(facets)), limit,
                      IndexClips(*this, vocabulary_->keys));
}

std::vector<SearchHit> SearchIndex::hybridSearch(std::string_view query, const std::vector<SemanticMatch>& semantic,
                                                 double semanticWeight, double semanticFloor,
                                                 const FacetSelection& facets, std::size_t limit) const {
    const ParsedQuery parsed = PredicateParser::parse(query);
    const QueryWords words(SearchEngine::tokenize(parsed.freeText));
    const FoldedFacetSelection folded(facets);
    return blend(indexedSearch(parsed, words, *sidecars_, *vocabulary_, folded), parsed, words, folded,
                 IndexClips(*this, vocabulary_->keys), semantic, semanticWeight, semanticFloor, limit);
}

} // namespace kl
