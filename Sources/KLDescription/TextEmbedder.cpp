/*
 * Builds the one text that stands for a clip's description, and supplies the vector arithmetic for
 * embeddings. make() first gathers the values of the shots into lists, then passes these and the
 * clip-wide fields to Lines, whose output follows the order of the calls. Blank values drop out
 * there, so make() needs no checks for them. Among the vector functions, cosine() rests on norm()
 * and dot(), and normalize() on norm(); none keeps state between calls.
 */
#include "KLDescription/TextEmbedder.h"

#include "KLCore/TextUtilities.h"

#include <cmath>
#include <optional>

namespace kl {

namespace CompositeDocument {
namespace {

// Collects "label: value" lines in the order of the calls. One instance serves one text, since
// take() moves the string out.
class Lines {
public:
    void text(std::string_view label, std::string_view value) {
        // A value of white space alone is empty after this, so it gives no line rather than a bare
        // label.
        std::string trimmed = text::trimmedWhitespace(value);
        if (!trimmed.empty()) {
            add(label, trimmed);
        }
    }

    template <class Values>
    void list(std::string_view label, const Values& values) {
        std::string joined;
        // Set once a value has been kept, so blank ones leave no stray separator: "a", " ", "b"
        // gives "a, b".
        bool any = false;
        for (const auto& value : values) {
            const std::string trimmed = text::trimmedWhitespace(value);
            if (trimmed.empty()) {
                continue;
            }
            if (any) {
                joined += ", ";
            }
            joined += trimmed;
            any = true;
        }
        if (any) {
            add(label, joined);
        }
    }

    std::string take() { return std::move(document_); }

private:
    void add(std::string_view label, std::string_view value) {
        // The line break goes in front of each line but the first, so the text neither starts nor
        // ends with one.
        if (!document_.empty()) {
            document_ += '\n';
        }
        document_ += label;
        document_ += ": ";
        document_ += value;
    }

    std::string document_;
};

// Taken as it is (a std::optional or a Boxed), never as a converted copy the result would outlive.
template <class OptionalList>
const TextList& orEmpty(const OptionalList& list) {
    // Static, so the returned reference stays valid after the call. The new/delete resource lasts
    // as long as the program, so the list does not depend on a shorter-lived one.
    static const TextList none(RecordAllocator<Text>(std::pmr::new_delete_resource()));
    return list ? *list : none;
}

template <class OptionalText>
void appendIfPresent(std::vector<std::string>& out, const OptionalText& value) {
    if (value) {
        out.emplace_back(*value);
    }
}

} // namespace

std::string make(const DescriptionResult& description) {
    const GlobalSummary& global = description.global;
    std::vector<std::string> tags;
    std::vector<std::string> framing;
    std::vector<std::string> mood;
    std::vector<std::string> setting;
    std::vector<std::string> onScreenText;
    // Shots are read in order and repeats are kept: two shots tagged "sea" give "sea, sea".
    for (const Shot& shot : description.shots) {
        const TextList& shotTags = orEmpty(shot.tags);
        tags.insert(tags.end(), shotTags.begin(), shotTags.end());
        appendIfPresent(framing, shot.framingNotes);
        appendIfPresent(mood, shot.overallMood);
        if (shot.setting) {
            appendIfPresent(setting, shot.setting->locationType);
            appendIfPresent(setting, shot.setting->timeOfDay);
            appendIfPresent(setting, shot.setting->lighting);
            appendIfPresent(setting, shot.setting->environment);
            appendIfPresent(setting, shot.setting->weather);
        }
        const TextList& shotText = orEmpty(shot.onScreenText);
        onScreenText.insert(onScreenText.end(), shotText.begin(), shotText.end());
    }

    Lines lines;
    if (global.overallSummaryOneLine) {
        lines.text("Summary", *global.overallSummaryOneLine);
    }
    lines.list("Keywords", orEmpty(global.searchKeywords));
    lines.list("Themes", orEmpty(global.themes));
    lines.list("Use cases", orEmpty(global.suggestedUseCases));
    lines.list("Subjects", orEmpty(global.primarySubjects));
    lines.text("Description", description.summary);
    lines.list("Tags", tags);
    lines.list("Framing", framing);
    lines.list("Mood", mood);
    lines.list("Setting", setting);
    lines.list("On-screen text", onScreenText);
    if (description.transcript) {
        lines.text("Transcript", description.transcript->text);
    }
    return lines.take();
}

} // namespace CompositeDocument

namespace EmbeddingMath {

double norm(std::span<const float> v) {
    double sum = 0;
    for (const float x : v) {
        // Widened before multiplying: the square of 1e20F would overflow a float, but is about
        // 1e40 as a double.
        sum += static_cast<double>(x) * static_cast<double>(x);
    }
    return std::sqrt(sum);
}

double dot(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    }
    return sum;
}

double cosine(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    // Norms of 1e-6 and 1e-7 give 1e-13, which is too small to divide by, so the result is 0.
    const double norms = norm(a) * norm(b);
    // Also false for NaN.
    if (!(norms > 1e-12)) {
        return 0;
    }
    // For {3, 4} and {4, 3} this is 24 / (5 * 5) = 0.96.
    return dot(a, b) / norms;
}

std::vector<float> normalize(std::span<const float> v) {
    const double length = norm(v);
    std::vector<float> out(v.size(), 0.0F);
    // Negated so that a NaN length also returns the zeros, which have the input's length.
    if (!(length > 1e-12)) {
        return out;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        // {3, 4} has the norm 5 and becomes {0.6, 0.8}.
        out[i] = static_cast<float>(static_cast<double>(v[i]) / length);
    }
    return out;
}

} // namespace EmbeddingMath

} // namespace kl
