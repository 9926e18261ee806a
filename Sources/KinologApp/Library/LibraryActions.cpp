/*
 * Decides which footer actions the library screen offers and starts them. Titles, counts and
 * enabled states are worked out from the screen on each call, so they need no updating of their
 * own. An action checks its conditions, clears the old messages, gathers its clips and then hands
 * them to the shared background work or the re-rate queue. The screen and the work are held by
 * guarded pointers, since either can disappear first, and are tested before use. Folder changes on
 * the screen are passed on to the work, so that it can deliver what belongs to that folder.
 */
#include "KinologApp/Library/LibraryActions.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/Export/CSVMarkersExporter.h"
#include "KLDescription/Export/EDLExporter.h"
#include "KLDescription/Export/FCPXMLExporter.h"
#include "KLDescription/MediaPathResolver.h"
#include "KLFrames/FFmpegBridge.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "KinologApp/Library/LibraryWork.h"

#include <algorithm>

namespace kl {
namespace {

namespace fs = std::filesystem;
namespace Text = LibraryActionText;

// The error_code form does not throw for a path that cannot be examined; such a file counts as
// absent.
bool fileExists(const fs::path& file) {
    std::error_code error;
    return fs::exists(file, error);
}

} // namespace

std::string LibraryActionText::counted(std::size_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string LibraryActionText::exportNotSaved(const fs::path& folder) {
    // A path with a trailing slash has an empty filename: for "/media/harbour/" the parent path is
    // "/media/harbour", which gives "harbour".
    const fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    return "Export not saved: the library left the folder \u201C" + name.string() +
           "\u201D before the file was chosen.";
}

std::string LibraryActionText::trimRefused(const std::vector<std::string>& refused, std::size_t cut,
                                           std::string_view outputName) {
    constexpr std::size_t named = 3;
    std::string text(trimFailed);
    // With five refusals the text lists the first three, joined by "; ", and then adds "2 more
    // refused".
    for (std::size_t i = 0; i < std::min(refused.size(), named); ++i) {
        text += (i > 0 ? "; " : "") + refused[i];
    }
    if (refused.size() > named) {
        text += "; " + std::to_string(refused.size() - named) + " more refused";
    }
    if (cut > 0) {
        text += " (trimmed " + counted(cut, "clip") + " → " + std::string(outputName) + ")";
    }
    return text;
}

std::vector<ExportItem> exportItems(const std::shared_ptr<const std::vector<LoadedSidecar>>& sidecars,
                                    std::stop_token stop, const std::function<void(std::size_t done)>& progress) {
    std::vector<ExportItem> items;
    if (!sidecars) {
        return items;
    }
    for (std::size_t i = 0; i < sidecars->size(); ++i) {
        // Tested before each clip, so a stop waits for at most one clip to be resolved. A stop
        // that comes during the last clip no longer throws, and the full list is returned.
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        const LoadedSidecar& sidecar = (*sidecars)[i];
        // A clip whose source does not resolve is left out but still counts as a step: with 12
        // clips and 2 unresolved, the result has 10 items and the last report is 12.
        if (const auto media = MediaPathResolver::resolve(sidecar.sidecarURL, sidecar.result().source.filename)) {
            // The description is read where it is, shared with the list.
            items.push_back(ExportItem::make(*media, sidecar.sharedResult(), false));
        }
        if (progress) {
            progress(i + 1);
        }
    }
    return items;
}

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

// The switch has no default, so a compiler can warn when a new format lacks a case; the empty
// result after it serves only a value outside the enum.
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
    : QObject(parent), screen_(&screen), work_(&LibraryWork::of(screen.appState())), dialogs_(std::move(dialogs)),
      makeBridge_(std::move(makeBridge)) {
    work_->attach(*this);
    connect(work_, &LibraryWork::workChanged, this, &LibraryActions::workChanged);
    // The work hears of a new folder before `changed` goes out, so listeners read the state left
    // after that.
    connect(&screen, &LibraryScreenModel::changed, this, [this] {
        followScreen();
        Q_EMIT changed();
    });
    // Shown with no folder, it still takes what waits for any screen.
    connect(&screen, &LibraryScreenModel::shown, this, [this] {
        if (work_ && screen_) {
            work_->screenShows(*screen_, false);
        }
    });
    // The screen may already show a folder, and no signal will come for that one. With no folder,
    // both sides of the comparison are empty and nothing happens.
    followScreen();
}

LibraryActions::~LibraryActions() {
    if (work_) {
        work_->detach(*this);
    }
}

void LibraryActions::followScreen() {
    if (!screen_ || screen_->folderURL() == shownFolder_) {
        return;
    }
    // Noted before the work is called: if that call makes the screen signal a change again, the
    // nested run finds the same folder and returns.
    shownFolder_ = screen_->folderURL();
    if (work_) {
        work_->screenShows(*screen_, true);
    }
}

// ---- Derived values ----

bool LibraryActions::hasFolder() const { return screen_ && screen_->folderURL().has_value(); }

bool LibraryActions::hasLoadedFolder() const { return hasFolder() && !screen_->isLoading(); }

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

std::shared_ptr<const std::vector<LoadedSidecar>> LibraryActions::exportSet() const {
    if (!screen_) {
        return std::make_shared<const std::vector<LoadedSidecar>>();
    }
    const auto& hits = screen_->currentHits();
    // Only missing hits mean the whole list. Hits that are present but empty give an empty set, so
    // a search without a match does not export every clip.
    if (!hits) {
        return screen_->sharedSidecars();
    }
    // The hits hold clips of their own; at most exportLimit of them are copied.
    std::vector<LoadedSidecar> set;
    // 700 hits give the first 500, while 700 loaded clips without a search are all taken.
    const std::size_t count = std::min(hits->size(), exportLimit);
    set.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        set.push_back((*hits)[i].sidecar);
    }
    return std::make_shared<const std::vector<LoadedSidecar>>(std::move(set));
}

std::size_t LibraryActions::exportSetCount() const {
    if (!screen_) {
        return 0;
    }
    // Follows the same rule as exportSet without copying a clip, as the title and the enabled
    // state ask for it at each refresh. The two have to change together.
    const auto& hits = screen_->currentHits();
    return hits ? std::min(hits->size(), exportLimit) : screen_->sidecars().size();
}

std::string LibraryActions::exportTitle() const {
    const std::size_t n = exportSetCount();
    return std::string(Text::exportMenu) + (n > 0 ? " (" + std::to_string(n) + ")" : "");
}

std::vector<ExportItem> LibraryActions::buildExportItems() const { return exportItems(exportSet()); }

std::string LibraryActions::exportName() const {
    return screen_ ? text::trimmedWhitespace(screen_->query()) : std::string();
}

std::string LibraryActions::proposedFileName(TextExportFormat format) const {
    std::string base = exportName();
    if (base.empty()) {
        base = Text::defaultFileBase;
    }
    // The search " beach sunset " is trimmed first, so as CSV it becomes "beach_sunset.csv". The
    // name passed to the exporters keeps its spaces.
    std::replace(base.begin(), base.end(), ' ', '_');
    return base + "." + std::string(fileExtension(format));
}

// ---- Actions ----

void LibraryActions::clearMessages() {
    // Uses the screen without a test; the actions below call this only after their own check.
    screen_->setErrorMessage(std::nullopt);
    screen_->setStatusMessage(std::nullopt);
}

void LibraryActions::buildIndex() {
    if (!hasLoadedFolder() || !work_) {
        return;
    }
    clearMessages();
    // The index covers every loaded clip, not the export set, so a search does not narrow it.
    work_->buildIndex(*screen_->folderURL(), screen_->sharedSidecars());
}

void LibraryActions::rerateFlagged() {
    if (!screen_ || screen_->isLoading()) {
        return;
    }
    clearMessages();
    auto candidates = LibraryModel::rerateCandidates(screen_->sidecars(), includeRefusals_);
    // Files are looked for only on the click, so the button can show 5 while 3 are queued.
    std::erase_if(candidates, [](const LibraryModel::RerateCandidate& c) { return !fileExists(c.sourceURL); });
    if (candidates.empty()) {
        screen_->setStatusMessage(std::string(Text::noRerateCandidates));
        return;
    }
    screen_->appState().enqueueRerate(candidates);
    screen_->setStatusMessage("Enqueued " + Text::counted(candidates.size(), "clip") +
                              " for re-rate. Switch to Queue to watch progress.");
}

bool LibraryActions::isWorking() const { return work_ && work_->isWorking(); }

bool LibraryActions::isExporting() const { return work_ && work_->isExporting(); }

std::optional<std::pair<std::size_t, std::size_t>> LibraryActions::workProgress() const {
    return work_ ? work_->progress() : std::nullopt;
}

void LibraryActions::cancel() {
    if (work_) {
        work_->cancel();
    }
}

void LibraryActions::exportTextFormat(TextExportFormat format) {
    // Checks again what the row shows as disabled, since a call need not come from the menu.
    if (!hasLoadedFolder() || !work_ || isExporting()) {
        return;
    }
    clearMessages();
    std::shared_ptr<const std::vector<LoadedSidecar>> sidecars = exportSet();
    if (sidecars->empty()) {
        screen_->setStatusMessage(std::string(Text::nothingToExport));
        return;
    }
    work_->exportTimeline(*screen_->folderURL(), format, exportName(), proposedFileName(format), std::move(sidecars));
}

void LibraryActions::trimClips() {
    if (!hasLoadedFolder() || !work_) {
        return;
    }
    clearMessages();
    const fs::path library = *screen_->folderURL();
    std::vector<ExportItem> items = buildExportItems();
    std::erase_if(items, [](const ExportItem& item) { return !fileExists(item.mediaURL); });
    if (items.empty()) {
        screen_->setStatusMessage(std::string(Text::noSourcesToTrim));
        return;
    }
    std::shared_ptr<const FFmpegBridge> bridge;
    try {
        // Done before the folder dialog, so that nobody picks a folder for a trim that cannot
        // start. A missing ffmpeg gets its own text with the install hint; other failures carry
        // their message.
        bridge = makeBridge_();
    } catch (const KLError& error) {
        screen_->setErrorMessage(error.kind() == KLError::Case::ffmpegMissing
                                     ? std::string(Text::ffmpegMissing)
                                     : std::string(Text::trimFailed) + error.message());
        return;
    } catch (const std::exception& error) {
        screen_->setErrorMessage(std::string(Text::trimFailed) + errorMessage(error));
        return;
    }
    const QPointer<LibraryActions> alive(this);
    // A copy, because the dialog runs an event loop in which this object may be deleted, and the
    // function has to outlive its own call.
    const auto chooseTrimFolder = dialogs_.chooseTrimFolder;
    const std::optional<fs::path> output = chooseTrimFolder();
    // Comes before any member is read, as the members are gone together with the object.
    if (!alive) {
        return; // the dialog outlived the screen
    }
    // The clips are the ones listed when the dialog opened: the screen must still list them.
    if (!output || !work_ || !hasLoadedFolder() || *screen_->folderURL() != library) {
        return;
    }
    // The work answers with the text for the status line, so the outcome of the request shows at
    // once.
    screen_->setStatusMessage(work_->trim(library, std::move(items), *output, std::move(bridge)));
}

} // namespace kl
