/*
 * Reads facet values out of descriptions, counts them into sorted option lists, and tests
 * descriptions against a selection. values() feeds both the counting and the matching, and both
 * compare text through SearchText::folded, so an option offered by build() matches the clips it
 * was counted for. A FoldedFacetSelection folds the chosen texts once, in its constructor, and can
 * then be tried on many descriptions. An atomic counter shared by the whole process records how
 * many selections with a condition were folded.
 */
#include "KLDescription/Facets.h"

#include "KLDescription/SearchPredicate.h"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace kl {

std::string_view label(FacetField field) {
    switch (field) {
    case FacetField::theme:
        return "Theme";
    case FacetField::keyword:
        return "Keyword";
    case FacetField::useCase:
        return "Use case";
    case FacetField::subject:
        return "Subject";
    case FacetField::shotType:
        return "Shot";
    case FacetField::cameraMotion:
        return "Motion";
    case FacetField::timeOfDay:
        return "Time";
    case FacetField::lighting:
        return "Lighting";
    case FacetField::environment:
        return "Environment";
    case FacetField::weather:
        return "Weather";
    case FacetField::mood:
        return "Mood";
    }
    // Reached only for a value outside the listed fields. With no default case, compilers can warn
    // when a new field is left out of the switch.
    return {};
}

namespace FacetIndex {
namespace {

using OptionalText = Boxed<Text>;

// Text that trims to nothing is dropped here, so a blank value never becomes an option.
void addClean(std::vector<std::string>& out, std::string_view raw) {
    std::string value = SearchText::trimmed(raw);
    if (!value.empty()) {
        out.push_back(std::move(value));
    }
}

template <class OptionalList>
void addList(std::vector<std::string>& out, const OptionalList& list) {
    if (list) {
        for (const Text& raw : *list) {
            addClean(out, raw);
        }
    }
}

// The pick function returns a pointer to the field, or null when the shot has nowhere to hold it.
// Values are added in shot order, repeats included.
template <class Pick>
void addPerShot(std::vector<std::string>& out, const DescriptionResult& description, Pick pick) {
    for (const Shot& shot : description.shots) {
        if (const OptionalText* value = pick(shot); value != nullptr && value->has_value()) {
            addClean(out, **value);
        }
    }
}

// The address of what pick returns is taken, so pick must return a reference to the stored field.
// That is why the lambdas in values() spell out their return type.
template <class Pick>
void addPerSetting(std::vector<std::string>& out, const DescriptionResult& description, Pick pick) {
    addPerShot(out, description,
               [&](const Shot& shot) -> const OptionalText* { return shot.setting ? &pick(*shot.setting) : nullptr; });
}

// Lets buildFrom() run over a list of descriptions or a list of pointers without copying either.
// Pointers are followed unchecked, so they must not be null.
template <class Description>
const DescriptionResult& deref(const Description& description) {
    if constexpr (std::is_pointer_v<Description>) {
        return *description;
    } else {
        return description;
    }
}

// Makes one full pass over the descriptions per field: gather distinct keys and counts, sort the
// keys, then move the entries out. The items counter is not reset between fields and also advances
// inside the sort, so the listener is called during long sorts too.
template <class List>
FacetOptions buildFrom(const List& descriptions, const StopListener& listener) {
    FacetOptions options;
    std::size_t items = 0;
    for (const FacetField field : allCases<FacetField>()) {
        struct Entry {
            std::string shown;
            std::int64_t count = 0;
        };
        std::unordered_map<std::string, Entry> byKey;
        std::vector<std::string> keysInOrder;
        std::unordered_set<std::string> clipKeys;
        for (const auto& description : descriptions) {
            listener.listenAt(items++);
            clipKeys.clear();
            for (std::string& value : values(field, deref(description))) {
                listener.listenAt(items++);
                std::string key = SearchText::folded(value);
                // Counts are clips, not mentions: a value carried by five shots of one description
                // adds 1. clipKeys is cleared for each description.
                if (!clipKeys.insert(key).second) {
                    continue;
                }
                // The key is passed without a move and so copied into the map, which leaves it
                // intact for keysInOrder below. The first spelling met becomes the one shown.
                auto [it, inserted] = byKey.try_emplace(key);
                if (inserted) {
                    it->second.shown = std::move(value);
                    keysInOrder.push_back(std::move(key));
                }
                ++it->second.count;
            }
        }
        // Skipped before options[field] is touched, because that lookup would create an empty
        // entry for the field.
        if (keysInOrder.empty()) {
            continue;
        }
        // Keys are unique, so ordering by (count, key) is total.
        std::sort(keysInOrder.begin(), keysInOrder.end(), [&](const std::string& a, const std::string& b) {
            listener.listenAt(items++);
            const std::int64_t countA = byKey.at(a).count;
            const std::int64_t countB = byKey.at(b).count;
            // Higher counts come first and equal counts go by key: a with 3, b with 3 and c with 5
            // are listed as c, a, b.
            return countA != countB ? countA > countB : a < b;
        });
        std::vector<FacetValue>& sorted = options[field];
        sorted.reserve(keysInOrder.size());
        for (const std::string& key : keysInOrder) {
            listener.listenAt(items++);
            Entry& entry = byKey.at(key);
            // The text can be moved out because each key is visited once and the sort, already
            // done, needed only keys and counts.
            sorted.push_back(FacetValue{std::move(entry.shown), entry.count});
        }
    }
    return options;
}

} // namespace

// Returns trimmed values in the order they are stored, without removing repeats; buildFrom() does
// that by folded key.
std::vector<std::string> values(FacetField field, const DescriptionResult& description) {
    std::vector<std::string> out;
    const GlobalSummary& global = description.global;
    switch (field) {
    case FacetField::theme:
        addList(out, global.themes);
        break;
    case FacetField::keyword:
        addList(out, global.searchKeywords);
        break;
    case FacetField::useCase:
        addList(out, global.suggestedUseCases);
        break;
    case FacetField::subject:
        addList(out, global.primarySubjects);
        break;
    case FacetField::shotType:
        addPerShot(out, description, [](const Shot& shot) { return &shot.shotType; });
        break;
    case FacetField::cameraMotion:
        addPerShot(out, description, [](const Shot& shot) { return &shot.cameraMotion; });
        break;
    case FacetField::mood:
        addPerShot(out, description, [](const Shot& shot) { return &shot.overallMood; });
        break;
    case FacetField::timeOfDay:
        addPerSetting(out, description,
                      [](const Setting& setting) -> const OptionalText& { return setting.timeOfDay; });
        break;
    case FacetField::lighting:
        addPerSetting(out, description, [](const Setting& setting) -> const OptionalText& { return setting.lighting; });
        break;
    case FacetField::environment:
        addPerSetting(out, description,
                      [](const Setting& setting) -> const OptionalText& { return setting.environment; });
        break;
    case FacetField::weather:
        addPerSetting(out, description, [](const Setting& setting) -> const OptionalText& { return setting.weather; });
        break;
    }
    return out;
}

FacetOptions build(const std::vector<DescriptionResult>& descriptions, std::stop_token stop,
                   const StopCheckpoint& onCheckpoint) {
    return buildFrom(descriptions, StopListener(std::move(stop), onCheckpoint));
}

FacetOptions build(const std::vector<const DescriptionResult*>& descriptions, std::stop_token stop,
                   const StopCheckpoint& onCheckpoint) {
    return buildFrom(descriptions, StopListener(std::move(stop), onCheckpoint));
}

// Folds the selection again on each call. To test many descriptions, build one
// FoldedFacetSelection and reuse it.
bool matches(const FacetSelection& selection, const DescriptionResult& description) {
    return FoldedFacetSelection(selection).matches(description);
}

} // namespace FacetIndex

namespace {
// Atomic so that selections may be folded on several threads at once. Relaxed order is enough, as
// the number guards no other data.
std::atomic<std::uint64_t> selectionsFolded{0};
} // namespace

FoldedFacetSelection::FoldedFacetSelection(const FacetSelection& selection) {
    for (const auto& [field, chosen] : selection) {
        // A field with nothing chosen sets no condition. Keeping it with an empty key set would
        // make matches() refuse every description.
        if (chosen.empty()) {
            continue;
        }
        std::unordered_set<std::string> keys;
        keys.reserve(chosen.size());
        for (const std::string& text : chosen) {
            keys.insert(SearchText::folded(text));
        }
        fields_.emplace_back(field, std::move(keys));
    }
    // A selection without conditions is not counted, since nothing was folded for it.
    if (!fields_.empty()) {
        selectionsFolded.fetch_add(1, std::memory_order_relaxed);
    }
}

// Fields are combined with "and", the texts within a field with "or": themes a or b plus mood c
// need c and at least one of a and b. With no conditions the loop is skipped and any description
// matches.
bool FoldedFacetSelection::matches(const DescriptionResult& description) const {
    for (const auto& [field, chosen] : fields_) {
        const std::vector<std::string> carried = FacetIndex::values(field, description);
        // The init capture gives the structured binding a name of its own, because not all
        // compilers let a lambda capture one directly.
        const bool any = std::any_of(carried.begin(), carried.end(), [&, &keys = chosen](const std::string& value) {
            return keys.contains(SearchText::folded(value));
        });
        if (!any) {
            return false;
        }
    }
    return true;
}

std::uint64_t FoldedFacetSelection::foldedSoFar() { return selectionsFolded.load(std::memory_order_relaxed); }

} // namespace kl
