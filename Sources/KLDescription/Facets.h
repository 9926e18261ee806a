#pragma once

#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/RawEnum.h"
#include "KLDescription/StopListener.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kl {

// The fields by which the library screen narrows its clips, in menu order.
enum class FacetField {
    theme,
    keyword,
    useCase,
    subject,
    shotType,
    cameraMotion,
    timeOfDay,
    lighting,
    environment,
    weather,
    mood,
};

template <>
struct RawEnumTraits<FacetField> {
    static constexpr std::array cases = {
        std::pair{FacetField::theme, std::string_view("theme")},
        std::pair{FacetField::keyword, std::string_view("keyword")},
        std::pair{FacetField::useCase, std::string_view("useCase")},
        std::pair{FacetField::subject, std::string_view("subject")},
        std::pair{FacetField::shotType, std::string_view("shotType")},
        std::pair{FacetField::cameraMotion, std::string_view("cameraMotion")},
        std::pair{FacetField::timeOfDay, std::string_view("timeOfDay")},
        std::pair{FacetField::lighting, std::string_view("lighting")},
        std::pair{FacetField::environment, std::string_view("environment")},
        std::pair{FacetField::weather, std::string_view("weather")},
        std::pair{FacetField::mood, std::string_view("mood")},
    };
};

// The name shown in menus and chips ("Use case", "Shot", ...).
std::string_view label(FacetField field);

// One value of a facet and the number of clips that carry it at least once.
struct FacetValue {
    std::string value;
    std::int64_t count = 0;

    friend bool operator==(const FacetValue&, const FacetValue&) = default;
};

// The chosen values of each field. Values of one field are alternatives; fields combine with "and";
// a field with an empty set is no choice.
using FacetSelection = std::map<FacetField, std::set<std::string>>;

// Every field that has a value, with its values most frequent first.
using FacetOptions = std::map<FacetField, std::vector<FacetValue>>;

// A selection made ready for matching many descriptions: the chosen texts of each field with a
// non-empty choice, letter case folded once. A search makes one and matches every clip against it.
class FoldedFacetSelection {
public:
    explicit FoldedFacetSelection(const FacetSelection& selection);

    // No field has a choice: every description matches.
    bool empty() const { return fields_.empty(); }
    // Whether the description carries, for every chosen field, at least one chosen value.
    bool matches(const DescriptionResult& description) const;

    // How many selections with a choice were folded in this process; a search folds its selection
    // once, whatever the number of clips.
    static std::uint64_t foldedSoFar();

private:
    std::vector<std::pair<FacetField, std::unordered_set<std::string>>> fields_;
};

// Facet values of descriptions: pure functions, callable from any thread.
namespace FacetIndex {

// The field's values in the description, in description order with repetitions, each trimmed of
// white space; blank and missing values are left out.
std::vector<std::string> values(FacetField field, const DescriptionResult& description);

// Counts, per field, the clips that carry each value, letter case ignored; a value is shown in the
// first form met in list order. Values are sorted by count, then by their lower-cased text. A field
// without values is absent. A triggered stop token ends the build with CancellationError: it is
// heard at the first clip and then every so many clips, values and comparisons of its sorts.
FacetOptions build(const std::vector<DescriptionResult>& descriptions, std::stop_token stop = {},
                   const StopCheckpoint& onCheckpoint = {});
FacetOptions build(const std::vector<const DescriptionResult*>& descriptions, std::stop_token stop = {},
                   const StopCheckpoint& onCheckpoint = {});

// Whether the description carries, for every field with a non-empty choice, at least one chosen
// value, letter case ignored. The chosen texts are not trimmed. Folds the selection at each call:
// to match many descriptions, make one FoldedFacetSelection.
bool matches(const FacetSelection& selection, const DescriptionResult& description);

} // namespace FacetIndex

} // namespace kl
