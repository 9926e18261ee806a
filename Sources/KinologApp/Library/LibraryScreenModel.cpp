#include "KinologApp/Library/LibraryScreenModel.h"

#include "KLCore/ByteBudget.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/FileURL.h"
#include "KLCore/TextUtilities.h"
#include "KLPersistence/SecretsStore.h"
#include "KLVision/EmbeddingProvider.h"
#include "KLVision/URLSession.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryWork.h"
#include "KinologApp/SerialWorker.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace kl {
namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& text) { return text::trimmedWhitespace(text); }

// A list, an index or the facets of a folder are freed on the budget's thread (ByteBudget::freeLater):
// millions of values take most of a second to free.
// Made so, a value is handed over by whichever holder lets go of it last: the screen, a search, an
// index write or the thread that joins a left screen's threads.
template <class T, class... Args>
std::shared_ptr<T> makeFreedAside(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                              [](T* value) { ByteBudget::shared().freeLater(std::unique_ptr<T>(value)); });
}

// Lets go of a value the screen holds by itself, freed as above.
template <class T>
void letGo(T& value) {
    ByteBudget::shared().freeLater(std::exchange(value, T{}));
}

std::shared_ptr<const TextEmbedder> realEmbedder(const AppSettings& settings, const fs::path& secretsFile) {
    const auto backend = settings.embeddingProviderId == "openai" ? EmbeddingProvider::Backend::openAICompatible
                                                                  : EmbeddingProvider::Backend::ollama;
    const std::string baseURL = url::parsesAsURL(settings.embeddingBaseURL)
                                    ? settings.embeddingBaseURL
                                    : std::string(EmbeddingProvider::defaultOllamaBaseURL);
    std::string key;
    try {
        key = SecretsStore(secretsFile).get(SecretAccounts::embeddingAPIKey).value_or(std::string());
    } catch (const std::exception&) {
        // An unreadable key is an empty one.
    }
    return std::make_shared<EmbeddingProvider>(backend, baseURL, settings.embeddingModel, key, 60.0,
                                               URLSession::shared());
}

} // namespace

namespace {

// The same sidecars in the same order, each with the very description of the other list.
bool sameClips(const std::vector<LoadedSidecar>& a, const std::vector<LoadedSidecar>& b, const std::stop_token& stop) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 1024 == 0 && stop.stop_requested()) {
            throw CancellationError();
        }
        if (a[i].sharedResult() != b[i].sharedResult() || a[i].sidecarURL != b[i].sidecarURL) {
            return false;
        }
    }
    return true;
}

} // namespace

// What a load made off the main thread.
struct LibraryScreenModel::Loaded {
    std::shared_ptr<const std::vector<LoadedSidecar>> sidecars;
    std::shared_ptr<const LibraryModel::LoadedList> loadedList;
    // Every clip was taken over from the list put aside, and none came or went: `sidecars` is that
    // list, and what was built from it shows again.
    bool unchanged = false;
    std::shared_ptr<const SearchIndex> searchIndex;
    FacetOptions facetOptions;
    std::vector<std::string> skipMessages;
    NotLoaded notLoaded;
    std::optional<std::string> error;
    ListCounts counts;
};

LibraryScreenModel::LibraryScreenModel(AppState& appState, MakeEmbedder makeEmbedder, QObject* parent)
    : QObject(parent), appState_(appState), makeEmbedder_(std::move(makeEmbedder)),
      sidecars_(std::make_shared<const std::vector<LoadedSidecar>>()),
      searchIndex_(std::make_shared<const SearchIndex>(sidecars_)), loader_(std::make_unique<SerialWorker>()),
      searcher_(std::make_unique<SerialWorker>()), indexer_(std::make_unique<SerialWorker>()) {
    if (!makeEmbedder_) {
        makeEmbedder_ = [secrets = appState_.secretsFileURL()](const AppSettings& settings) {
            return realEmbedder(settings, secrets);
        };
    }
    // The embeddings switch changes what the list shows.
    connect(&appState_, &AppState::settingsChanged, this, [this] {
        recomputeHits();
        startSemanticSearch();
        Q_EMIT changed();
    });
}

LibraryScreenModel::~LibraryScreenModel() {
    // Threads first: their work refers to this object's state only through posted calls, which are
    // dropped from now on.
    for (const auto& stop : {searchStop_, loadStop_, indexStop_}) {
        if (stop) {
            stop->request_stop();
        }
    }
    // Leaving the screen never waits for them, whatever they are doing (a parse, letting go of a large
    // value, a cache read): the library's work, which outlives the screen, joins them and lets go of
    // the clips shown here, on a thread of its own.
    std::vector<std::unique_ptr<SerialWorker>> workers;
    workers.push_back(std::move(indexer_));
    workers.push_back(std::move(searcher_));
    workers.push_back(std::move(loader_));
    auto held = std::make_shared<
        const std::tuple<std::shared_ptr<const std::vector<LoadedSidecar>>, std::shared_ptr<const SearchIndex>,
                         std::shared_ptr<SemanticIndex>, std::optional<PutAside>>>(
        std::move(sidecars_), std::move(searchIndex_), std::move(semanticIndex_), std::move(putAside_));
    LibraryWork::of(appState_).retire(std::move(workers), std::move(held));
}

LibraryScreenModel::Post LibraryScreenModel::poster() const {
    return [screen = self_, work = &LibraryWork::of(appState_)](std::function<void()> call) {
        work->postToScreen(screen, std::move(call));
    };
}

const std::vector<LoadedSidecar>& LibraryScreenModel::sidecars() const { return *sidecars_; }

// ---- Folder ----

void LibraryScreenModel::restorePersistedFolder() {
    restoreSavedFolder();
    Q_EMIT shown();
}

void LibraryScreenModel::restoreSavedFolder() {
    if (folderURL_) {
        return;
    }
    const std::string saved = appState_.uiState().lastLibraryFolderPath.value_or(std::string());
    if (saved.empty()) {
        return;
    }
    std::error_code error;
    // The saved path stays saved when it is no folder, or one whose load the user cancelled.
    if (fs::is_directory(saved, error) && LibraryWork::of(appState_).restores(saved)) {
        folderURL_ = fs::path(saved);
        reload();
    }
}

void LibraryScreenModel::chooseFolder(const fs::path& folder) {
    LibraryWork::of(appState_).folderChosen(folder);
    folderURL_ = folder;
    UIState state = appState_.uiState();
    state.lastLibraryFolderPath = folder.string();
    appState_.setUIState(std::move(state)); // saves; a failure is ignored
    reload();
}

void LibraryScreenModel::setRecursive(bool recursive) {
    recursive_ = recursive;
    reload();
}

void LibraryScreenModel::setLoadSidecars(LoadSidecars load) { loadSidecars_ = std::move(load); }

void LibraryScreenModel::setLoadCheckpoint(LoadCheckpoint checkpoint) { loadCheckpoint_ = std::move(checkpoint); }

void LibraryScreenModel::clearLibrary() {
    sidecars_ = std::make_shared<const std::vector<LoadedSidecar>>();
    loadedList_.reset();
    searchIndex_ = std::make_shared<const SearchIndex>(sidecars_);
    counts_ = {};
    letGo(facetOptions_);
    ++facetOptionsVersion_;
    semanticIndex_.reset();
    semanticHits_.reset();
    indexingText_.reset();
    indexProgress_.reset();
    if (indexStop_) {
        indexStop_->request_stop();
    }
    loadedFolder_.reset();
}

void LibraryScreenModel::reload() {
    const std::uint64_t generation = ++loadGeneration_;
    if (loadStop_) {
        loadStop_->request_stop(); // the load this one replaces
    }
    if (!folderURL_) {
        clearLibrary();
        letGo(putAside_);
        selectedFacets_.clear();
        loading_ = false;
        recomputeHits();
        Q_EMIT changed();
        return;
    }
    // Nothing of what the screen showed is listed or acted on until the load ends. The clips of this
    // same folder are kept aside for a cancel; another folder's are dropped.
    if (loadedFolder_ == folderURL_) {
        putAside_ = PutAside{.folder = *folderURL_,
                             .recursive = loadedRecursive_,
                             .sidecars = sidecars_,
                             .loadedList = loadedList_,
                             .searchIndex = searchIndex_,
                             .facetOptions = facetOptions_,
                             .counts = counts_,
                             .semanticIndex = semanticIndex_,
                             .skipMessages = skipMessages_,
                             .notLoaded = notLoaded_,
                             .selectedFacets = selectedFacets_};
    } else if (putAside_ && putAside_->folder != *folderURL_) {
        letGo(putAside_);
    }
    // The clips of the files that have not changed since the list put aside was loaded are taken
    // over.
    std::shared_ptr<const LibraryModel::LoadedList> previous = putAside_ ? putAside_->loadedList : nullptr;
    clearLibrary();
    errorMessage_.reset();
    statusMessage_.reset();
    skipMessages_.clear();
    notLoaded_ = {};
    selectedFacets_.clear();
    loading_ = true;
    loadProgress_ = {0, 0};
    loadStop_ = std::make_shared<std::stop_source>();
    recomputeHits();
    Q_EMIT changed();
    loader_->post([this, generation, stop = loadStop_, load = loadSidecars_, checkpoint = loadCheckpoint_,
                   folder = *folderURL_, recursive = recursive_, post = poster(), previous = std::move(previous),
                   settling = loadSettling_](std::stop_token workerStop) mutable {
        const std::stop_callback ending(workerStop, [stop] { stop->request_stop(); });
        auto loaded = makeFreedAside<Loaded>();
        try {
            const LibraryModel::SkipHandler onSkip = [&](const fs::path& file, const LibraryModel::Skip& skip) {
                loaded->skipMessages.push_back(file.filename().string() + ": " + skip.message);
                if (skip.kind == LibraryModel::SkipKind::notLoaded) {
                    ++loaded->notLoaded.reports;
                    loaded->notLoaded.files += skip.files;
                }
            };
            const LibraryModel::LoadProgress progress = [this, generation, &post](std::size_t done,
                                                                                 std::size_t total) {
                post([this, generation, done, total] {
                    if (generation == loadGeneration_ && loading_) {
                        loadProgress_ = {done, total};
                        Q_EMIT changed();
                    }
                });
            };
            std::vector<LibraryModel::FileStamp> stamps;
            LibraryModel::LoadOptions options;
            options.previous = previous;
            options.settling = settling;
            options.stamps = &stamps;
            auto sidecars = makeFreedAside<const std::vector<LoadedSidecar>>(
                load ? load(folder, recursive, onSkip, stop->get_token(), progress)
                     : LibraryModel::loadSidecars(folder, recursive, onSkip, stop->get_token(), progress,
                                                  ByteBudget::shared(), options));
            options.previous.reset();
            if (!load) {
                loaded->unchanged = previous && sameClips(*sidecars, *previous->sidecars, stop->get_token());
                if (loaded->unchanged) {
                    sidecars = previous->sidecars;
                }
                loaded->loadedList = std::make_shared<const LibraryModel::LoadedList>(
                    LibraryModel::LoadedList{sidecars, std::move(stamps)});
            }
            previous.reset(); // what was put aside goes when the screen lets it go
            if (loaded->unchanged) {
                loaded->sidecars = std::move(sidecars);
                post([this, generation, loaded] { applyLoad(generation, loaded); });
                return;
            }
            // The steps that follow the read listen for the stop between them and inside each: a stop
            // ends the task within a step's share of a second.
            const auto goOn = [&] {
                if (checkpoint) {
                    checkpoint();
                }
                if (stop->stop_requested()) {
                    throw CancellationError();
                }
            };
            goOn();
            loaded->facetOptions = LibraryModel::facetOptions(*sidecars, stop->get_token(), checkpoint);
            goOn();
            loaded->searchIndex = makeFreedAside<const SearchIndex>(sidecars, stop->get_token(), checkpoint);
            goOn();
            loaded->counts.rerate =
                LibraryModel::rerateCandidates(*sidecars, false, stop->get_token(), checkpoint).size();
            goOn();
            loaded->counts.rerateWithRefusals =
                LibraryModel::rerateCandidates(*sidecars, true, stop->get_token(), checkpoint).size();
            goOn();
            for (const LoadedSidecar& sidecar : *sidecars) {
                loaded->counts.flagged += sidecar.result().flagged.value_or(false) ? 1U : 0U;
                loaded->counts.review += sidecar.result().reviewFlag.value_or(false) ? 1U : 0U;
            }
            goOn();
            loaded->sidecars = std::move(sidecars);
        } catch (const CancellationError&) {
            return; // cancelled, or replaced by a newer load: nothing to show
        } catch (const std::exception& error) {
            loaded->error = std::string(LibraryText::loadFailed) + kl::errorMessage(error);
        }
        post([this, generation, loaded] { applyLoad(generation, loaded); });
    });
}

std::string LibraryScreenModel::loadingText() const {
    const auto [done, total] = loadProgress_;
    if (total == 0) {
        return "Loading…";
    }
    return "Loading " + std::to_string(done) + " of " + std::to_string(total) + " sidecars…";
}

void LibraryScreenModel::cancelLoading() {
    if (!loading_) {
        return;
    }
    if (loadStop_) {
        loadStop_->request_stop();
    }
    ++loadGeneration_; // whatever the stopped load still sends is dropped
    loading_ = false;
    if (putAside_) {
        // The same folder loaded again: it shows as before, with the checkbox it was loaded with.
        sidecars_ = std::move(putAside_->sidecars);
        loadedList_ = std::move(putAside_->loadedList);
        searchIndex_ = std::move(putAside_->searchIndex);
        facetOptions_ = std::move(putAside_->facetOptions);
        ++facetOptionsVersion_;
        counts_ = putAside_->counts;
        semanticIndex_ = std::move(putAside_->semanticIndex);
        skipMessages_ = std::move(putAside_->skipMessages);
        notLoaded_ = putAside_->notLoaded;
        selectedFacets_ = std::move(putAside_->selectedFacets);
        recursive_ = putAside_->recursive;
        loadedFolder_ = folderURL_;
        loadedRecursive_ = recursive_;
        indexBuildTried_ = false; // its stopped build is tried again at the next search
        putAside_.reset();
    } else {
        // Nothing of the chosen folder was read: no folder is open. It stays saved, but while the
        // program runs the screen does not start its load again by itself.
        LibraryWork::of(appState_).loadCancelled(*folderURL_);
        folderURL_.reset();
    }
    recomputeHits();
    semanticKeyRunning_.clear();
    startSemanticSearch();
    Q_EMIT changed();
}

void LibraryScreenModel::applyLoad(std::uint64_t generation, std::shared_ptr<const Loaded> loaded) {
    if (generation != loadGeneration_) {
        return; // a later load, or another folder, took over
    }
    if (loaded->unchanged && (!putAside_ || putAside_->sidecars != loaded->sidecars)) {
        reload(); // what was built from the list is gone: the folder is loaded again
        return;
    }
    loading_ = false;
    if (loaded->unchanged) {
        // What was built from the list put aside shows again with it.
        searchIndex_ = std::move(putAside_->searchIndex);
        counts_ = putAside_->counts;
        facetOptions_ = std::move(putAside_->facetOptions);
    }
    letGo(putAside_);
    loadedFolder_ = folderURL_;
    loadedRecursive_ = recursive_;
    skipMessages_.insert(skipMessages_.end(), loaded->skipMessages.begin(), loaded->skipMessages.end());
    notLoaded_.reports += loaded->notLoaded.reports;
    notLoaded_.files += loaded->notLoaded.files;
    if (loaded->error) {
        errorMessage_ = loaded->error;
    } else {
        sidecars_ = loaded->sidecars;
        loadedList_ = loaded->loadedList;
        if (!loaded->unchanged) {
            searchIndex_ = loaded->searchIndex;
            counts_ = loaded->counts;
            facetOptions_ = loaded->facetOptions;
        }
        ++facetOptionsVersion_;
        loadSemanticIndex(*folderURL_);
    }
    recomputeHits();
    startSemanticSearch();
    Q_EMIT changed();
}

// ---- Messages ----

void LibraryScreenModel::setErrorMessage(std::optional<std::string> message) {
    errorMessage_ = std::move(message);
    Q_EMIT changed();
}

void LibraryScreenModel::setStatusMessage(std::optional<std::string> message) {
    statusMessage_ = std::move(message);
    Q_EMIT changed();
}

std::optional<std::string> LibraryScreenModel::skipLine() const {
    const std::size_t malformed = skipMessages_.size() - std::min(notLoaded_.reports, skipMessages_.size());
    std::string line;
    if (malformed > 0) {
        line = "Skipped " + std::to_string(malformed) + " malformed sidecar" + (malformed == 1 ? "" : "s");
    }
    if (notLoaded_.files > 0) {
        line += (line.empty() ? "" : " · ") + std::to_string(notLoaded_.files) + " sidecar" +
                (notLoaded_.files == 1 ? "" : "s") + " not loaded";
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

// ---- Search and facets ----

void LibraryScreenModel::setQuery(std::string query) {
    if (query == query_) {
        return;
    }
    query_ = std::move(query);
    recomputeHits();
    startSemanticSearch();
    Q_EMIT changed();
}

void LibraryScreenModel::toggleFacet(FacetField field, const std::string& value) {
    std::set<std::string> values =
        selectedFacets_.contains(field) ? selectedFacets_.at(field) : std::set<std::string>();
    if (!values.erase(value)) {
        values.insert(value);
    }
    if (values.empty()) {
        selectedFacets_.erase(field);
    } else {
        selectedFacets_[field] = std::move(values);
    }
    recomputeHits();
    startSemanticSearch();
    Q_EMIT changed();
}

void LibraryScreenModel::clearFilters() {
    selectedFacets_.clear();
    recomputeHits();
    startSemanticSearch();
    Q_EMIT changed();
}

std::vector<FacetField> LibraryScreenModel::facetBarFieldsWithOptions() const {
    std::vector<FacetField> fields;
    for (const FacetField field : facetBarFields) {
        if (const auto it = facetOptions_.find(field); it != facetOptions_.end() && !it->second.empty()) {
            fields.push_back(field);
        }
    }
    return fields;
}

std::vector<std::pair<FacetField, std::string>> LibraryScreenModel::chips() const {
    std::vector<FacetField> fields;
    for (const auto& [field, values] : selectedFacets_) {
        fields.push_back(field);
    }
    std::sort(fields.begin(), fields.end(), [](FacetField a, FacetField b) { return label(a) < label(b); });
    std::vector<std::pair<FacetField, std::string>> out;
    for (const FacetField field : fields) {
        for (const std::string& value : selectedFacets_.at(field)) { // a std::set: ascending by bytes
            out.emplace_back(field, value);
        }
    }
    return out;
}

std::string LibraryScreenModel::chipText(FacetField field, const std::string& value) {
    return std::string(label(field)) + ": " + value;
}

std::string LibraryScreenModel::menuItemText(const FacetValue& value) {
    return value.value + "  ·  " + std::to_string(value.count);
}

bool LibraryScreenModel::isFiltering() const { return !trimmed(query_).empty() || hasActiveFacets(); }

bool LibraryScreenModel::semanticSearchOn() const { return appState_.settings().embeddingsEnabled; }

void LibraryScreenModel::recomputeHits() {
    if (!isFiltering()) {
        currentHits_.reset();
        return;
    }
    if (semanticSearchOn() && semanticHits_) {
        currentHits_ = semanticHits_;
        return;
    }
    currentHits_ = LibraryModel::filter(*searchIndex_, trimmed(query_), selectedFacets_, searchLimit);
}

std::optional<int> LibraryScreenModel::matchPercent(double score, double top) {
    if (!(score > 0) || !(top > 0)) {
        return std::nullopt;
    }
    const double percent = std::round(score / top * 100.0);
    return static_cast<int>(std::clamp(percent, -1e9, 1e9));
}

std::string LibraryScreenModel::countsText() const {
    if (loading_) {
        return {};
    }
    const std::size_t clips = sidecars_->size();
    return std::to_string(clips) + " clip" + (clips == 1 ? "" : "s") + " · " + std::to_string(counts_.flagged) +
           " flagged · " + std::to_string(counts_.review) + " need review";
}

std::optional<std::string> LibraryScreenModel::matchText() const {
    if (!currentHits_ || loading_) {
        return std::nullopt;
    }
    return std::to_string(currentHits_->size()) + " of " + std::to_string(sidecars_->size()) + " match";
}

std::vector<LoadedSidecar> LibraryScreenModel::listedSidecars() const {
    if (!currentHits_) {
        return *sidecars_;
    }
    std::vector<LoadedSidecar> listed;
    listed.reserve(currentHits_->size());
    for (const LibraryMatch& match : *currentHits_) {
        listed.push_back(match.sidecar);
    }
    return listed;
}

std::size_t LibraryScreenModel::rerateCount(bool includeRefusals) const {
    return includeRefusals ? counts_.rerateWithRefusals : counts_.rerate;
}

// ---- Semantic search ----

std::string LibraryScreenModel::semanticTaskKey() const {
    std::string key = semanticSearchOn() ? "true" : "false";
    key += '|';
    key += folderURL_ ? folderURL_->string() : std::string();
    key += '|';
    key += query_;
    key += '|';
    std::vector<FacetField> fields;
    for (const auto& [field, values] : selectedFacets_) {
        fields.push_back(field);
    }
    std::sort(fields.begin(), fields.end(), [](FacetField a, FacetField b) { return label(a) < label(b); });
    bool first = true;
    for (const FacetField field : fields) {
        if (!first) {
            key += ';';
        }
        first = false;
        key += label(field);
        key += '=';
        bool firstValue = true;
        for (const std::string& value : selectedFacets_.at(field)) {
            if (!firstValue) {
                key += ',';
            }
            firstValue = false;
            key += value;
        }
    }
    return key;
}

void LibraryScreenModel::loadSemanticIndex(const fs::path& folder) {
    indexBuildTried_ = false;
    if (!semanticSearchOn()) {
        semanticIndex_.reset();
        return;
    }
    const std::string model = appState_.settings().embeddingModel;
    auto index = makeFreedAside<SemanticIndex>(
        model, SemanticIndex::cacheURL(folder, model, appState_.semanticIndexDirectory()), folder);
    semanticIndex_ = index;
    // Nothing waits for the cache: a search before it has loaded sees an empty index. Leaving the
    // screen stops the read.
    indexer_->post([index](std::stop_token stop) { index->loadCache(stop); });
}

void LibraryScreenModel::startSemanticSearch() {
    const std::string key = semanticTaskKey();
    if (key == semanticKeyRunning_) {
        return;
    }
    semanticKeyRunning_ = key;
    const std::string q = trimmed(query_);
    if (!semanticSearchOn() || !semanticIndex_ || q.empty()) {
        if (semanticHits_) {
            semanticHits_.reset();
            recomputeHits();
        }
        return;
    }
    buildSemanticIndex();
    // The search this one replaces stops (its embedding request with it).
    if (searchStop_) {
        searchStop_->request_stop();
    }
    searchStop_ = std::make_shared<std::stop_source>();
    std::shared_ptr<const TextEmbedder> embedder = makeEmbedder_(appState_.settings());
    searcher_->post([this, stop = searchStop_, q, facets = selectedFacets_, library = searchIndex_,
                     index = semanticIndex_, embedder, post = poster()](std::stop_token workerStop) {
        const std::stop_callback ending(workerStop, [stop] { stop->request_stop(); });
        std::vector<LibraryMatch> hits = LibraryModel::filter(*library, q, facets, searchLimit, index.get(),
                                                              embedder.get(), semanticWeight, stop->get_token());
        post([this, q, library, hits = std::move(hits)]() mutable {
            // A result for an older query, or for another list, is dropped.
            if (trimmed(query_) != q || library != searchIndex_) {
                return;
            }
            semanticHits_ = std::move(hits);
            recomputeHits();
            Q_EMIT changed();
        });
    });
}

// The first semantic search of a folder builds its index (once per load): new and changed clips are
// embedded in the background with progress in the footer; keyword results show meanwhile, and the
// search runs again when the index is ready.
void LibraryScreenModel::cancelIndexing() {
    if (indexStop_) {
        indexStop_->request_stop();
    }
    indexingText_.reset();
    indexProgress_.reset();
    Q_EMIT changed();
}

void LibraryScreenModel::buildSemanticIndex() {
    if (indexBuildTried_ || !semanticIndex_) {
        return;
    }
    indexBuildTried_ = true;
    // Shown from the start: the first batch of clips may take the embedder a while.
    indexingText_ = "Indexing clips for semantic search…";
    indexProgress_.reset();
    const std::uint64_t generation = loadGeneration_;
    std::shared_ptr<const TextEmbedder> embedder = makeEmbedder_(appState_.settings());
    indexStop_ = std::make_shared<std::stop_source>();
    indexer_->post([this, generation, index = semanticIndex_, sidecars = sidecars_, embedder, stopSource = indexStop_,
                    post = poster()](std::stop_token workerStop) {
        const std::stop_callback ending(workerStop, [stopSource] { stopSource->request_stop(); });
        const std::stop_token stop = stopSource->get_token();
        try {
            index->build(
                *sidecars, *embedder,
                [&](std::size_t done, std::size_t total) {
                    post([this, generation, done, total] {
                        if (generation == loadGeneration_ && indexStop_ && !indexStop_->stop_requested()) {
                            indexProgress_ = std::pair(done, total);
                            indexingText_ = "Indexing " + std::to_string(done) + " of " + std::to_string(total) +
                                            " clips for semantic search…";
                            Q_EMIT changed();
                        }
                    });
                },
                stop);
        } catch (const std::exception&) {
            // Semantic search falls back to keywords; an index that cannot be built shows no message.
        }
        post([this, generation, stop] {
            if (generation != loadGeneration_ || stop.stop_requested()) {
                return; // another folder, or stopped: semantic search falls back to keywords
            }
            indexingText_.reset();
            indexProgress_.reset();
            semanticKeyRunning_.clear(); // search again with the index
            startSemanticSearch();
            Q_EMIT changed();
        });
    });
}

} // namespace kl
