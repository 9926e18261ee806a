#include "KinologApp/Library/LibraryActions.h"
#include "KinologApp/PostedCall.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Date.h"
#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/Export/CSVMarkersExporter.h"
#include "KLDescription/Export/ClipExporter.h"
#include "KLDescription/Export/EDLExporter.h"
#include "KLDescription/Export/FCPXMLExporter.h"
#include "KLDescription/IndexBuilder.h"
#include "KLDescription/MediaPathResolver.h"
#include "KLFrames/FFmpegBridge.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "KinologApp/SerialWorker.h"

#include <algorithm>
#include <numeric>

namespace kl {
namespace {

namespace fs = std::filesystem;
namespace Text = LibraryActionText;

// "1 clip", "3 clips".
std::string counted(std::size_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::size_t rangeCount(const std::vector<ExportItem>& items) {
    return std::accumulate(items.begin(), items.end(), std::size_t{0},
                           [](std::size_t sum, const ExportItem& item) { return sum + item.ranges.size(); });
}

bool fileExists(const fs::path& file) {
    std::error_code error;
    return fs::exists(file, error);
}

// The name of a chosen file or folder, also when the path ends with a slash.
std::string lastComponent(const fs::path& path) {
    const fs::path name = path.filename();
    return (name.empty() ? path.parent_path().filename() : name).string();
}

template <class T>
std::string joined(std::string_view head, const T& tail) {
    return std::string(head) + tail;
}

// The clips whose source name resolves, each with the ranges of its shots, in order. Reports after each
// clip and throws CancellationError once `stop` is requested.
std::vector<ExportItem> exportItemsOf(const std::vector<LoadedSidecar>& sidecars, std::stop_token stop = {},
                                      const std::function<void(std::size_t done)>& progress = {}) {
    std::vector<ExportItem> items;
    for (std::size_t i = 0; i < sidecars.size(); ++i) {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        const LoadedSidecar& sidecar = sidecars[i];
        if (const auto media = MediaPathResolver::resolve(sidecar.sidecarURL, sidecar.result.source.filename)) {
            items.push_back(ExportItem::make(*media, sidecar.result, false));
        }
        if (progress) {
            progress(i + 1);
        }
    }
    return items;
}

} // namespace

std::string_view menuTitle(TextExportFormat format) {
    switch (format) {
    case TextExportFormat::fcpxml:
        return "FCPXML (Final Cut)…";
    case TextExportFormat::edl:
        return "EDL (CMX3600)…";
    case TextExportFormat::csv:
        return "CSV Markers…";
    }
    return {};
}

std::string_view fileExtension(TextExportFormat format) {
    switch (format) {
    case TextExportFormat::fcpxml:
        return "fcpxml";
    case TextExportFormat::edl:
        return "edl";
    case TextExportFormat::csv:
        return "csv";
    }
    return {};
}

std::string exportText(TextExportFormat format, const std::vector<ExportItem>& items, std::string_view name) {
    switch (format) {
    case TextExportFormat::fcpxml:
        return FCPXMLExporter::exportItems(items, name);
    case TextExportFormat::edl:
        return EDLExporter::exportItems(items, name);
    case TextExportFormat::csv:
        return CSVMarkersExporter::exportItems(items);
    }
    return {};
}

std::shared_ptr<const FFmpegBridge> LibraryActions::searchedBridge() {
    return std::make_shared<const FFmpegBridge>(std::nullopt, std::nullopt, trimProcessTimeout);
}

LibraryActions::LibraryActions(LibraryScreenModel& screen, Dialogs dialogs, MakeBridge makeBridge, QObject* parent)
    : QObject(parent), screen_(&screen), dialogs_(std::move(dialogs)), makeBridge_(std::move(makeBridge)),
      indexWorker_(std::make_unique<SerialWorker>()), exportWorker_(std::make_unique<SerialWorker>()),
      trimWorker_(std::make_unique<SerialWorker>()) {
    connect(&screen, &LibraryScreenModel::changed, this, &LibraryActions::changed);
}

LibraryActions::~LibraryActions() {
    cancel();
    trimWorker_.reset();
    exportWorker_.reset();
    indexWorker_.reset();
}

void LibraryActions::post(std::function<void()> call) { postGuarded(this, self_, std::move(call)); }

// ---- Derived values ----

bool LibraryActions::hasFolder() const { return screen_ && screen_->folderURL().has_value(); }

void LibraryActions::setIncludeRefusals(bool include) {
    if (include == includeRefusals_) {
        return;
    }
    includeRefusals_ = include;
    Q_EMIT changed();
}

std::size_t LibraryActions::rerateCount() const { return screen_ ? screen_->rerateCount(includeRefusals_) : 0; }

std::string LibraryActions::rerateTitle() const {
    const std::size_t n = rerateCount();
    return std::string(Text::rerateFlagged) + (n >= 1 ? " (" + std::to_string(n) + ")" : "");
}

std::vector<LoadedSidecar> LibraryActions::exportSet() const {
    if (!screen_) {
        return {};
    }
    const auto& hits = screen_->currentHits();
    if (!hits) {
        return screen_->sidecars();
    }
    std::vector<LoadedSidecar> set;
    const std::size_t count = std::min(hits->size(), exportLimit);
    set.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        set.push_back((*hits)[i].sidecar);
    }
    return set;
}

std::size_t LibraryActions::exportSetCount() const {
    if (!screen_) {
        return 0;
    }
    const auto& hits = screen_->currentHits();
    return hits ? std::min(hits->size(), exportLimit) : screen_->sidecars().size();
}

std::string LibraryActions::exportTitle() const {
    const std::size_t n = exportSetCount();
    return std::string(Text::exportMenu) + (n > 0 ? " (" + std::to_string(n) + ")" : "");
}

std::vector<ExportItem> LibraryActions::buildExportItems() const { return exportItemsOf(exportSet()); }

std::string LibraryActions::exportName() const {
    return screen_ ? text::trimmedWhitespace(screen_->query()) : std::string();
}

std::string LibraryActions::proposedFileName(TextExportFormat format) const {
    std::string base = exportName();
    if (base.empty()) {
        base = Text::defaultFileBase;
    }
    std::replace(base.begin(), base.end(), ' ', '_');
    return base + "." + std::string(fileExtension(format));
}

// ---- Actions ----

void LibraryActions::clearMessages() {
    screen_->setErrorMessage(std::nullopt);
    screen_->setStatusMessage(std::nullopt);
}

void LibraryActions::buildIndex() {
    if (!hasFolder()) {
        return;
    }
    clearMessages();
    const fs::path folder = *screen_->folderURL();
    std::vector<DescriptionResult> descriptions;
    descriptions.reserve(screen_->sidecars().size());
    for (const LoadedSidecar& sidecar : screen_->sidecars()) {
        descriptions.push_back(sidecar.result);
    }
    const Work& work = startWork(WorkKind::index, 0);
    indexWorker_->post([this, id = work.id, stop = work.stop, folder,
                        descriptions = std::move(descriptions)](std::stop_token workerStop) {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        Outcome outcome;
        // A stop before anything is written leaves the old index as it was; once begun, both are written.
        try {
            if (!stop->stop_requested()) {
                const FolderIndex index = IndexBuilder::build(folder, descriptions, Date::now());
                const std::string json = IndexBuilder::renderJSON(index);
                const std::string markdown = IndexBuilder::renderMarkdown(index);
                if (!stop->stop_requested()) {
                    writeFileAtomically(folder / Text::indexJSONName, json);
                    if (!text::isValidUTF8(markdown)) {
                        outcome.error = Text::indexNotUTF8;
                    } else {
                        writeFileAtomically(folder / Text::indexMarkdownName, markdown);
                        outcome.status = Text::indexWritten;
                    }
                }
            }
        } catch (const std::exception& error) {
            outcome.error = joined(Text::writeFailed, errorMessage(error));
        }
        post([this, id, folder, outcome] { finished(id, folder, outcome, std::nullopt); });
    });
}

void LibraryActions::rerateFlagged() {
    if (!screen_) {
        return;
    }
    clearMessages();
    auto candidates = LibraryModel::rerateCandidates(screen_->sidecars(), includeRefusals_);
    std::erase_if(candidates, [](const LibraryModel::RerateCandidate& c) { return !fileExists(c.sourceURL); });
    if (candidates.empty()) {
        screen_->setStatusMessage(std::string(Text::noRerateCandidates));
        return;
    }
    screen_->appState().enqueueRerate(candidates);
    screen_->setStatusMessage("Enqueued " + counted(candidates.size(), "clip") +
                              " for re-rate. Switch to Queue to watch progress.");
}

bool LibraryActions::isExporting() const {
    return std::any_of(work_.begin(), work_.end(), [](const Work& w) { return w.kind == WorkKind::exporting; });
}

void LibraryActions::exportTextFormat(TextExportFormat format) {
    if (!hasFolder() || isExporting()) {
        return;
    }
    clearMessages();
    std::vector<LoadedSidecar> sidecars = exportSet();
    if (sidecars.empty()) {
        screen_->setStatusMessage(std::string(Text::nothingToExport));
        return;
    }
    const fs::path folder = *screen_->folderURL();
    const std::string name = exportName();
    const Work& work = startWork(WorkKind::exporting, sidecars.size());
    // Resolving the source videos looks at the disk once per clip; that and the text are made in the
    // background, the file is asked for here once they are ready.
    exportWorker_->post([this, id = work.id, stop = work.stop, folder, format, name,
                         proposedName = proposedFileName(format),
                         sidecars = std::move(sidecars)](std::stop_token workerStop) {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        try {
            const std::vector<ExportItem> items =
                exportItemsOf(sidecars, stop->get_token(), [this, id, total = sidecars.size()](std::size_t done) {
                    post([this, id, done, total] { progressed(id, done, total); });
                });
            if (items.empty()) {
                Outcome outcome;
                outcome.status = Text::nothingToExport;
                post([this, id, folder, outcome] { finished(id, folder, outcome, std::nullopt); });
                return;
            }
            std::string content =
                exportText(format, items, name.empty() ? Text::defaultExportName : std::string_view(name));
            if (stop->stop_requested()) {
                throw CancellationError();
            }
            post([this, id, folder, proposedName, ranges = rangeCount(items), content = std::move(content)]() mutable {
                exportPrepared(id, folder, proposedName, ranges, std::move(content));
            });
        } catch (const CancellationError&) {
            post([this, id, folder] { finished(id, folder, {}, std::nullopt); });
        } catch (const std::exception& error) {
            Outcome outcome;
            outcome.error = joined(Text::exportFailed, errorMessage(error));
            post([this, id, folder, outcome] { finished(id, folder, outcome, std::nullopt); });
        }
    });
}

void LibraryActions::exportPrepared(std::uint64_t id, const fs::path& folder, const std::string& proposedName,
                                    std::size_t ranges, std::string content) {
    const Work* work = findWork(id);
    if (!work || work->stop->stop_requested() || !screen_ || screen_->folderURL() != folder) {
        finished(id, folder, {}, std::nullopt);
        return;
    }
    const std::shared_ptr<std::stop_source> stop = work->stop;
    const QPointer<LibraryActions> alive(this);
    const std::optional<fs::path> target = dialogs_.saveFile(proposedName);
    if (!alive) {
        return; // the dialog outlived the screen
    }
    if (!target || stop->stop_requested()) {
        finished(id, folder, {}, std::nullopt);
        return;
    }
    exportWorker_->post([this, id, stop, folder, ranges, target = *target,
                         content = std::move(content)](std::stop_token workerStop) {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        Outcome outcome;
        // Once begun the write is finished: the file is either the old one or the whole export.
        if (!stop->stop_requested()) {
            if (!text::isValidUTF8(content)) {
                outcome.error = Text::exportNotUTF8;
            } else {
                try {
                    writeFileAtomically(target, content);
                    outcome.status = "Exported " + counted(ranges, "range") + " → " + lastComponent(target);
                } catch (const std::exception& error) {
                    outcome.error = joined(Text::exportFailed, errorMessage(error));
                }
            }
        }
        post([this, id, folder, outcome] { finished(id, folder, outcome, std::nullopt); });
    });
}

void LibraryActions::trimClips() {
    if (!hasFolder()) {
        return;
    }
    clearMessages();
    std::vector<ExportItem> items = buildExportItems();
    std::erase_if(items, [](const ExportItem& item) { return !fileExists(item.mediaURL); });
    if (items.empty()) {
        screen_->setStatusMessage(std::string(Text::noSourcesToTrim));
        return;
    }
    std::shared_ptr<const FFmpegBridge> bridge;
    try {
        bridge = makeBridge_();
    } catch (const KLError& error) {
        screen_->setErrorMessage(error.kind() == KLError::Case::ffmpegMissing
                                     ? std::string(Text::ffmpegMissing)
                                     : joined(Text::trimFailed, error.message()));
        return;
    } catch (const std::exception& error) {
        screen_->setErrorMessage(joined(Text::trimFailed, errorMessage(error)));
        return;
    }
    const std::optional<fs::path> output = dialogs_.chooseTrimFolder();
    if (!output || !hasFolder()) {
        return;
    }
    const fs::path library = *screen_->folderURL();
    const std::size_t n = rangeCount(items);
    const std::string trimming = "Trimming " + counted(n, "clip") + "…";
    screen_->setStatusMessage(trimming);
    const Work& work = startWork(WorkKind::trim, n);
    trimWorker_->post([this, id = work.id, stop = work.stop, items = std::move(items), output = *output, bridge,
                       library, n, trimming](std::stop_token workerStop) {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        Outcome outcome;
        try {
            ClipExporter::run(items, output, *bridge, false, stop->get_token(),
                              [this, id](std::size_t done, std::size_t total) {
                                  post([this, id, done, total] { progressed(id, done, total); });
                              });
            outcome.status = "Trimmed " + counted(n, "clip") + " → " + lastComponent(output);
        } catch (const CancellationError&) {
            // Cancelled by the user: the ranges cut so far stay, and nothing is reported.
        } catch (const std::exception& error) {
            outcome.error = joined(Text::trimFailed, errorMessage(error));
        }
        post([this, id, library, outcome, trimming] { finished(id, library, outcome, trimming); });
    });
}

// ---- Work in the background ----

LibraryActions::Work& LibraryActions::startWork(WorkKind kind, std::size_t total) {
    Work work;
    work.id = ++nextWorkID_;
    work.kind = kind;
    work.stop = std::make_shared<std::stop_source>();
    work.total = total;
    work_.push_back(std::move(work));
    Q_EMIT workChanged();
    return work_.back();
}

const LibraryActions::Work* LibraryActions::findWork(std::uint64_t id) const {
    const auto it = std::find_if(work_.begin(), work_.end(), [id](const Work& w) { return w.id == id; });
    return it == work_.end() ? nullptr : &*it;
}

std::optional<std::pair<std::size_t, std::size_t>> LibraryActions::workProgress() const {
    // Work of one kind runs in the order started: the first one listed of a kind is its running one.
    for (const WorkKind kind : {WorkKind::trim, WorkKind::exporting}) {
        const auto it = std::find_if(work_.begin(), work_.end(), [kind](const Work& w) { return w.kind == kind; });
        if (it != work_.end()) {
            return std::pair(it->done, it->total);
        }
    }
    return std::nullopt;
}

void LibraryActions::cancel() {
    for (const Work& work : work_) {
        work.stop->request_stop();
    }
}

void LibraryActions::progressed(std::uint64_t id, std::size_t done, std::size_t total) {
    const auto it = std::find_if(work_.begin(), work_.end(), [id](const Work& w) { return w.id == id; });
    if (it == work_.end()) {
        return;
    }
    it->done = done;
    it->total = total;
    Q_EMIT workChanged();
}

void LibraryActions::finished(std::uint64_t id, const fs::path& folder, const Outcome& outcome,
                              const std::optional<std::string>& replacedStatus) {
    std::erase_if(work_, [id](const Work& w) { return w.id == id; });
    Q_EMIT workChanged();
    if (!screen_ || screen_->folderURL() != folder) {
        return;
    }
    if (outcome.status) {
        screen_->setStatusMessage(outcome.status);
    } else if (outcome.error) {
        screen_->setErrorMessage(outcome.error);
    } else if (replacedStatus && screen_->statusMessage() == replacedStatus) {
        // Cancelled: the note that the work runs goes.
        screen_->setStatusMessage(std::nullopt);
    }
}

} // namespace kl
