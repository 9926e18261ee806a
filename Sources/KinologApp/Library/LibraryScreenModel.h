#pragma once

// moc stops at some C++20 library headers; it needs none of the engine's declarations.
#ifndef Q_MOC_RUN
#include "KLDescription/Facets.h"
#include "KLDescription/LibraryFilter.h"
#include "KLDescription/LibraryModel.h"
#include "KLDescription/SearchEngine.h"
#include "KLDescription/SemanticIndex.h"
#include "KLDescription/TextEmbedder.h"
#include "KLPersistence/Settings.h"
#endif

#include <QObject>
#include <QPointer>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kl {

class AppState;
class SerialWorker;

// Texts of the library screen.
namespace LibraryText {
inline constexpr std::string_view openFolder = "Open Folder…";
inline constexpr std::string_view openFolderAccept = "Open"; // the folder dialog's accept button
inline constexpr std::string_view recursive = "Recursive";
inline constexpr std::string_view searchPlaceholder = "Search themes, keywords, settings, transcript… (fuzzy)";
inline constexpr std::string_view clearSearch = "Clear search";
inline constexpr std::string_view clearFilters = "Clear Filters";
inline constexpr std::string_view noClipsMatch = "No clips match";
inline constexpr std::string_view loadFailed = "Load failed: ";
} // namespace LibraryText

// The library screen's state and decisions, apart from how they are drawn: the open folder and its
// memory across launches, the loaded clips, the search text and facet selection, and what the list
// shows. Lives on the main thread; loading a folder, building the folder's search form and the
// semantic search run on threads of their own, and their results arrive only while this object
// exists and still shows the folder (and the search) they were made for. Destroying it stops those
// threads without waiting for them: the library's work (LibraryWork) joins them.
class LibraryScreenModel final : public QObject {
    Q_OBJECT

public:
    // The most hits a search lists, and the share of meaning in a semantic search.
    static constexpr std::size_t searchLimit = 500;
    static constexpr double semanticWeight = 0.5;
    // The facet bar's fields, in order.
    static constexpr std::array<FacetField, 11> facetBarFields = {
        FacetField::theme,        FacetField::shotType, FacetField::timeOfDay, FacetField::lighting,
        FacetField::environment,  FacetField::keyword,  FacetField::useCase,   FacetField::subject,
        FacetField::cameraMotion, FacetField::weather,  FacetField::mood};

    // What the semantic search uses to embed a query; the real one builds the embedding client from
    // the settings and the stored key. Tests replace it.
    using MakeEmbedder = std::function<std::shared_ptr<const TextEmbedder>(const AppSettings&)>;
    // What reads a folder's sidecars, on the loader's thread: LibraryModel::loadSidecars. Tests replace
    // it to hold a load back.
    using LoadSidecars = std::function<std::vector<LoadedSidecar>(
        const std::filesystem::path& folder, bool recursive, const LibraryModel::SkipHandler& onSkip,
        std::stop_token stop, const LibraryModel::LoadProgress& progress)>;

    explicit LibraryScreenModel(AppState& appState, MakeEmbedder makeEmbedder = {}, QObject* parent = nullptr);
    ~LibraryScreenModel() override;

    AppState& appState() const { return appState_; }

    // ---- Folder ----
    const std::optional<std::filesystem::path>& folderURL() const { return folderURL_; }
    bool recursive() const { return recursive_; }
    // Each time the screen is shown: opens the folder saved in the window state, when it is a folder
    // and its load was not cancelled earlier in this run; then tells that the screen is shown.
    void restorePersistedFolder();
    // The folder the user chose: remembered in the window state and loaded.
    void chooseFolder(const std::filesystem::path& folder);
    // The "Recursive" checkbox: loads again.
    void setRecursive(bool recursive);
    // Loads the open folder again (in the background); without a folder empties the list. Nothing of
    // what the screen showed is listed, counted or acted on while the load runs.
    void reload();
    // True while a folder is being loaded.
    bool isLoading() const { return loading_; }
    // "Loading 120 of 4000 sidecars…" while a folder loads.
    std::string loadingText() const;
    // Files read and files found by the running load; (0, 0) until the files are counted.
    std::pair<std::size_t, std::size_t> loadingProgress() const { return loadProgress_; }
    // Stops the load. A load of the folder the screen showed (the "Recursive" checkbox, the same folder
    // chosen again) puts back its clips, its skip line, the facet selection and the checkbox as they
    // were. After a stopped load of another folder no folder is open, and that folder is not restored
    // while the program runs unless it is chosen again (it stays saved for the next start).
    void cancelLoading();
    // Replaces the sidecar reader for the loads that start from now on; without one, the program's
    // own, which takes over the clips whose files have not changed since the list shown was loaded.
    void setLoadSidecars(LoadSidecars load);
    // How long a file's status must have stood before a load for the next load to take its clip over
    // when the status is still the same (LibraryModel::LoadOptions::settling). Tests shorten it.
    void setLoadSettling(std::chrono::nanoseconds settling) { loadSettling_ = settling; }
    // Called each time a load listens for its stop once its sidecars are read: between the steps that
    // follow and inside each, on the loader's thread, and on any thread of the search index's build.
    // Tests stop a load there.
    using LoadCheckpoint = std::function<void()>;
    void setLoadCheckpoint(LoadCheckpoint checkpoint);

    // ---- Loaded clips ----
    const std::vector<LoadedSidecar>& sidecars() const;
    // The same list, shared: work in the background reads it in place and keeps it while it runs.
    const std::shared_ptr<const std::vector<LoadedSidecar>>& sharedSidecars() const { return sidecars_; }
    const FacetOptions& facetOptions() const { return facetOptions_; }
    // Changes each time the facet options are replaced (a load, a cancel, an emptied library).
    std::uint64_t facetOptionsVersion() const { return facetOptionsVersion_; }

    // ---- Messages ----
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }
    const std::vector<std::string>& skipMessages() const { return skipMessages_; }
    void setErrorMessage(std::optional<std::string> message);
    void setStatusMessage(std::optional<std::string> message);
    // "Skipped 3 malformed sidecars" for the files that could not be read or decoded, "24 sidecars
    // not loaded" for those the load's memory allowance left out (its report, in the skip messages,
    // says why), both joined by " · "; absent without skips.
    std::optional<std::string> skipLine() const;

    // ---- Search and facets ----
    const std::string& query() const { return query_; }
    void setQuery(std::string query);
    const FacetSelection& selectedFacets() const { return selectedFacets_; }
    bool hasActiveFacets() const { return !selectedFacets_.empty(); }
    void toggleFacet(FacetField field, const std::string& value);
    void clearFilters();
    // The facet bar's fields that have options, in bar order.
    std::vector<FacetField> facetBarFieldsWithOptions() const;
    // The selected (field, value) pairs in chip order: fields by label, values ascending.
    std::vector<std::pair<FacetField, std::string>> chips() const;
    // "Time: day" and "Remove filter Time: day".
    static std::string chipText(FacetField field, const std::string& value);
    // The item of a facet menu: "<value>  ·  <count>".
    static std::string menuItemText(const FacetValue& value);

    // Filtering: the trimmed search text is not empty, or a facet value is selected.
    bool isFiltering() const;
    // What the list shows: none while not filtering (every loaded clip), else the hits best first.
    const std::optional<std::vector<LibraryMatch>>& currentHits() const { return currentHits_; }
    // The score relative to the best, in percent, rounded half away from zero; none for a score or
    // best that is not positive.
    static std::optional<int> matchPercent(double score, double top);
    // "12 clips · 3 flagged · 1 need review" and, while filtering, "3 of 12 match"; both empty while a
    // folder loads.
    std::string countsText() const;
    std::optional<std::string> matchText() const;
    // The clips the list shows, in its order: the hits' sidecars, or every loaded clip.
    std::vector<LoadedSidecar> listedSidecars() const;

    // ---- Semantic search ----
    bool semanticSearchOn() const;
    const SemanticIndex* semanticIndex() const { return semanticIndex_.get(); }
    // The text of the semantic index's first build while it runs ("Indexing clips for semantic
    // search…", then "Indexing 32 of 120 clips for semantic search…"); absent otherwise.
    const std::optional<std::string>& indexingText() const { return indexingText_; }
    // Clips embedded and clips to embed by that build, once it has counted them.
    const std::optional<std::pair<std::size_t, std::size_t>>& indexingProgress() const { return indexProgress_; }
    // Stops the semantic index's build; semantic search falls back to keywords until the folder is
    // loaded again.
    void cancelIndexing();
    // The identity of the semantic search: embeddings switch, folder, query as typed, selection.
    std::string semanticTaskKey() const;

    // The re-rate count of the footer's button.
    std::size_t rerateCount(bool includeRefusals) const;

Q_SIGNALS:
    // Anything the screen shows may have changed.
    void changed();
    // The screen is shown, with the folder it restored if any.
    void shown();

private:
    struct Loaded;
    // What the counts line and the footer say of the whole list. The view asks at every change (each
    // keystroke) and they change only with the list, so they are counted once, when it is loaded.
    struct ListCounts {
        std::size_t rerate = 0;
        std::size_t rerateWithRefusals = 0;
        std::size_t flagged = 0;
        std::size_t review = 0;
    };
    // Of the skip messages: the reports of files the load's allowance left out, and how many files
    // they stand for.
    struct NotLoaded {
        std::size_t reports = 0;
        std::size_t files = 0;
    };
    // The clips of a completed load of the open folder, put aside while that folder loads again.
    struct PutAside {
        std::filesystem::path folder;
        bool recursive = false;
        std::shared_ptr<const std::vector<LoadedSidecar>> sidecars;
        std::shared_ptr<const LibraryModel::LoadedList> loadedList;
        std::shared_ptr<const SearchIndex> searchIndex;
        FacetOptions facetOptions;
        ListCounts counts;
        std::shared_ptr<SemanticIndex> semanticIndex;
        std::vector<std::string> skipMessages;
        NotLoaded notLoaded;
        FacetSelection selectedFacets;
    };
    void restoreSavedFolder();
    // Empties what the screen lists, counts and acts on.
    void clearLibrary();
    void applyLoad(std::uint64_t generation, std::shared_ptr<const Loaded> loaded);
    void loadSemanticIndex(const std::filesystem::path& folder);
    void recomputeHits();
    void startSemanticSearch();
    void buildSemanticIndex();
    // What the screen's threads post their results through: it stays usable when the screen is gone,
    // and then drops what they post.
    using Post = std::function<void(std::function<void()>)>;
    Post poster() const;

    AppState& appState_;
    MakeEmbedder makeEmbedder_;
    const QPointer<LibraryScreenModel> self_{this};

    std::optional<std::filesystem::path> folderURL_;
    bool recursive_ = false;
    bool loading_ = false;
    std::shared_ptr<const std::vector<LoadedSidecar>> sidecars_;
    // The same clips with what their load saw of their files, when the program's reader loaded them.
    std::shared_ptr<const LibraryModel::LoadedList> loadedList_;
    std::shared_ptr<const SearchIndex> searchIndex_;
    FacetOptions facetOptions_;
    std::uint64_t facetOptionsVersion_ = 0;
    ListCounts counts_;
    FacetSelection selectedFacets_;
    std::string query_;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> statusMessage_;
    std::vector<std::string> skipMessages_;
    NotLoaded notLoaded_;
    std::optional<std::vector<LibraryMatch>> currentHits_;
    std::shared_ptr<SemanticIndex> semanticIndex_;
    std::optional<std::vector<LibraryMatch>> semanticHits_;
    std::string semanticKeyRunning_;
    // Stops the semantic search that a newer one replaces, the load of a folder and the index build.
    std::shared_ptr<std::stop_source> searchStop_;
    std::shared_ptr<std::stop_source> loadStop_;
    std::shared_ptr<std::stop_source> indexStop_;
    std::pair<std::size_t, std::size_t> loadProgress_{0, 0};
    std::optional<std::string> indexingText_;
    std::optional<std::pair<std::size_t, std::size_t>> indexProgress_;
    bool indexBuildTried_ = false;
    // The folder whose load the screen shows (none before the first and after an emptied one), and
    // its clips while the same folder loads again.
    std::optional<std::filesystem::path> loadedFolder_;
    bool loadedRecursive_ = false;
    std::optional<PutAside> putAside_;
    LoadSidecars loadSidecars_;
    std::chrono::nanoseconds loadSettling_ = LibraryModel::LoadOptions().settling;
    LoadCheckpoint loadCheckpoint_;

    // Each load takes the next number; a result whose number is not the latest is dropped.
    std::uint64_t loadGeneration_ = 0;
    std::unique_ptr<SerialWorker> loader_;
    std::unique_ptr<SerialWorker> searcher_;
    std::unique_ptr<SerialWorker> indexer_;
};

} // namespace kl
