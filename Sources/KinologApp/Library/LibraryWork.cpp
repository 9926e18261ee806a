#include "KinologApp/Library/LibraryWork.h"
#include "KinologApp/PostedCall.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Date.h"
#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/Export/ClipExporter.h"
#include "KLDescription/IndexBuilder.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "KinologApp/SerialWorker.h"

#include <algorithm>
#include <numeric>

namespace kl {
namespace {

namespace fs = std::filesystem;
namespace Text = LibraryActionText;

std::size_t rangeCount(const std::vector<ExportItem>& items) {
    return std::accumulate(items.begin(), items.end(), std::size_t{0},
                           [](std::size_t sum, const ExportItem& item) { return sum + item.ranges.size(); });
}

// The name of a chosen file or folder, also when the path ends with a slash.
std::string lastComponent(const fs::path& path) {
    const fs::path name = path.filename();
    return (name.empty() ? path.parent_path().filename() : name).string();
}

std::string joined(std::string_view head, const std::string& tail) { return std::string(head) + tail; }

} // namespace

LibraryWork& LibraryWork::of(AppState& appState) {
    if (auto* work = appState.findChild<LibraryWork*>(QString(), Qt::FindDirectChildrenOnly)) {
        return *work;
    }
    return *new LibraryWork(appState, &appState);
}

LibraryWork::LibraryWork(AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState), indexWorker_(std::make_unique<SerialWorker>()),
      exportWorker_(std::make_unique<SerialWorker>()), trimWorker_(std::make_unique<SerialWorker>()),
      retiring_(std::make_unique<SerialWorker>()) {}

LibraryWork::~LibraryWork() {
    cancel();
    trimWorker_.reset();
    exportWorker_.reset();
    indexWorker_.reset();
    // Last, the threads of left screens not joined yet: they were asked to stop when handed over.
    retiring_.reset();
}

void LibraryWork::post(std::function<void()> call) { postGuarded(this, self_, std::move(call)); }

// ---- Screens ----

void LibraryWork::attach(LibraryActions& actions) { attached_.emplace_back(&actions); }

void LibraryWork::detach(LibraryActions& actions) {
    std::erase_if(attached_, [&](const QPointer<LibraryActions>& a) { return a.isNull() || a == &actions; });
}

std::vector<LibraryScreenModel*> LibraryWork::screens() const {
    std::vector<LibraryScreenModel*> screens;
    for (const QPointer<LibraryActions>& actions : attached_) {
        if (actions && actions->screen_) {
            screens.push_back(actions->screen_.data());
        }
    }
    return screens;
}

void LibraryWork::screenShows(LibraryScreenModel& screen, bool folderChanged) {
    const std::optional<fs::path> folder = screen.folderURL();
    // What ended while the user was away first, then what still runs. A status of a folder waits
    // while the screen shows none, and goes when it shows another.
    std::vector<KeptStatus> waiting;
    for (KeptStatus& kept : std::exchange(kept_, {})) {
        if (kept.anyFolder || kept.folder == folder) {
            screen.setStatusMessage(kept.status);
        } else if (!folder) {
            waiting.push_back(std::move(kept));
        }
    }
    kept_ = std::move(waiting);
    if (!folder || !folderChanged) {
        return;
    }
    for (const Work& work : work_) {
        if (work.note && work.folder == *folder) {
            screen.setStatusMessage(work.note);
        }
    }
}

// ---- Cancelled loads ----

void LibraryWork::loadCancelled(const fs::path& folder) { cancelledLoads_.insert(folder); }

void LibraryWork::folderChosen(const fs::path& folder) { cancelledLoads_.erase(folder); }

bool LibraryWork::restores(const fs::path& folder) const { return !cancelledLoads_.contains(folder); }

// ---- Threads of screens that are left ----

void LibraryWork::retire(std::vector<std::unique_ptr<SerialWorker>> workers, std::shared_ptr<const void> held) {
    for (const std::unique_ptr<SerialWorker>& worker : workers) {
        worker->requestStop();
    }
    // A task is copied into the queue: the threads go in shared.
    retiring_->post([workers = std::make_shared<std::vector<std::unique_ptr<SerialWorker>>>(std::move(workers)),
                     held = std::move(held)](std::stop_token) mutable {
        workers.reset();
        held.reset();
    });
}

void LibraryWork::postToScreen(QPointer<LibraryScreenModel> screen, std::function<void()> call) {
    post([this, screen = std::move(screen), call = std::move(call)]() mutable {
        if (screen) {
            call();
        } else {
            retire({}, std::make_shared<const std::function<void()>>(std::move(call)));
        }
    });
}

// ---- Work ----

LibraryWork::Work& LibraryWork::startWork(Kind kind, const fs::path& folder, std::size_t total) {
    Work work;
    work.id = ++nextWorkID_;
    work.kind = kind;
    work.folder = folder;
    work.stop = std::make_shared<std::stop_source>();
    work.total = total;
    work_.push_back(std::move(work));
    Q_EMIT workChanged();
    return work_.back();
}

LibraryWork::Work* LibraryWork::findWork(std::uint64_t id) {
    const auto it = std::find_if(work_.begin(), work_.end(), [id](const Work& w) { return w.id == id; });
    return it == work_.end() ? nullptr : &*it;
}

bool LibraryWork::isExporting() const {
    return std::any_of(work_.begin(), work_.end(), [](const Work& w) { return w.kind == Kind::exporting; });
}

std::optional<std::pair<std::size_t, std::size_t>> LibraryWork::progress() const {
    // Work of one kind runs in the order started: the first one listed of a kind is its running one.
    for (const Kind kind : {Kind::trim, Kind::exporting}) {
        const auto it = std::find_if(work_.begin(), work_.end(), [kind](const Work& w) { return w.kind == kind; });
        if (it != work_.end()) {
            return std::pair(it->done, it->total);
        }
    }
    return std::nullopt;
}

void LibraryWork::cancel() {
    for (const Work& work : work_) {
        work.stop->request_stop();
    }
}

void LibraryWork::buildIndex(const fs::path& folder, std::shared_ptr<const std::vector<LoadedSidecar>> sidecars) {
    const Work& work = startWork(Kind::index, folder, 0);
    indexWorker_->post([this, id = work.id, stop = work.stop, folder,
                        sidecars = std::move(sidecars)](std::stop_token workerStop) mutable {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        Outcome outcome;
        // A stop before anything is written leaves the old index as it was; once begun, both are written.
        try {
            if (!stop->stop_requested()) {
                const FolderIndex index = IndexBuilder::buildForSidecars(folder, *sidecars, Date::now());
                sidecars.reset(); // what is written is in the index now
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
        post([this, id, outcome] { finished(id, outcome); });
    });
}

void LibraryWork::exportTimeline(const fs::path& folder, TextExportFormat format, std::string name,
                                 std::string proposedName, std::shared_ptr<const std::vector<LoadedSidecar>> sidecars) {
    const Work& work = startWork(Kind::exporting, folder, sidecars->size());
    // Resolving the source videos looks at the disk once per clip; that and the text are made in the
    // background, the file is asked for on the main thread once they are ready.
    exportWorker_->post([this, id = work.id, stop = work.stop, format, name = std::move(name),
                         proposedName = std::move(proposedName),
                         sidecars = std::move(sidecars)](std::stop_token workerStop) {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        try {
            const std::vector<ExportItem> items =
                exportItems(sidecars, stop->get_token(), [this, id, total = sidecars->size()](std::size_t done) {
                    post([this, id, done, total] { progressed(id, done, total); });
                });
            if (items.empty()) {
                Outcome outcome;
                outcome.status = Text::nothingToExport;
                post([this, id, outcome] { finished(id, outcome); });
                return;
            }
            std::string content =
                exportText(format, items, name.empty() ? Text::defaultExportName : std::string_view(name));
            if (stop->stop_requested()) {
                throw CancellationError();
            }
            post([this, id, proposedName, ranges = rangeCount(items), content = std::move(content)]() mutable {
                exportPrepared(id, proposedName, ranges, std::move(content));
            });
        } catch (const CancellationError&) {
            post([this, id] { finished(id, {}); });
        } catch (const std::exception& error) {
            Outcome outcome;
            outcome.error = joined(Text::exportFailed, errorMessage(error));
            post([this, id, outcome] { finished(id, outcome); });
        }
    });
}

void LibraryWork::exportPrepared(std::uint64_t id, const std::string& proposedName, std::size_t ranges,
                                 std::string content) {
    const Work* work = findWork(id);
    if (work == nullptr) {
        return;
    }
    if (work->stop->stop_requested()) {
        finished(id, {});
        return;
    }
    // The file is asked for over a screen that shows the folder. When there is none, the user has
    // left it before being asked: the export is not saved, and the user learns so where they are.
    const auto asker = std::find_if(attached_.begin(), attached_.end(), [&](const QPointer<LibraryActions>& a) {
        return a && a->screen_ && a->screen_->folderURL() == work->folder;
    });
    if (asker == attached_.end()) {
        Outcome outcome;
        outcome.error = Text::exportNotSaved(work->folder);
        finished(id, outcome);
        return;
    }
    const std::shared_ptr<std::stop_source> stop = work->stop;
    const QPointer<LibraryWork> alive(this);
    const auto saveFile = (*asker)->dialogs_.saveFile;
    const std::optional<fs::path> target = saveFile(proposedName);
    if (!alive) {
        return; // ended with the program while the dialog was open
    }
    if (!target || stop->stop_requested()) {
        finished(id, {});
        return;
    }
    // Answered: the file is written, whether or not the screen is still there.
    exportWorker_->post(
        [this, id, stop, ranges, target = *target, content = std::move(content)](std::stop_token workerStop) {
            const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
            Outcome outcome;
            // Once begun the write is finished: the file is either the old one or the whole export.
            if (!stop->stop_requested()) {
                if (!text::isValidUTF8(content)) {
                    outcome.error = Text::exportNotUTF8;
                } else {
                    try {
                        writeFileAtomically(target, content);
                        outcome.status = "Exported " + Text::counted(ranges, "range") + " → " + lastComponent(target);
                    } catch (const std::exception& error) {
                        outcome.error = joined(Text::exportFailed, errorMessage(error));
                    }
                }
            }
            post([this, id, outcome] { finished(id, outcome); });
        });
}

std::string LibraryWork::trim(const fs::path& folder, std::vector<ExportItem> items, const fs::path& output,
                              std::shared_ptr<const FFmpegBridge> bridge) {
    const std::size_t n = rangeCount(items);
    Work& work = startWork(Kind::trim, folder, n);
    work.note = "Trimming " + Text::counted(n, "clip") + "…";
    trimWorker_->post([this, id = work.id, stop = work.stop, items = std::move(items), output,
                       bridge = std::move(bridge), n](std::stop_token workerStop) {
        const std::stop_callback forward(workerStop, [stop] { stop->request_stop(); });
        Outcome outcome;
        try {
            const ClipExporter::Result result = ClipExporter::run(
                items, output, *bridge, false, stop->get_token(), [this, id](std::size_t done, std::size_t total) {
                    post([this, id, done, total] { progressed(id, done, total); });
                });
            if (result.refused.empty()) {
                outcome.status = "Trimmed " + Text::counted(n, "clip") + " → " + lastComponent(output);
            } else {
                outcome.error = Text::trimRefused(result.refused, result.cut, lastComponent(output));
            }
        } catch (const CancellationError&) {
            // Cancelled by the user: the ranges cut so far stay, and nothing is reported.
        } catch (const std::exception& error) {
            outcome.error = joined(Text::trimFailed, errorMessage(error));
        }
        post([this, id, outcome] { finished(id, outcome); });
    });
    return *work.note;
}

void LibraryWork::progressed(std::uint64_t id, std::size_t done, std::size_t total) {
    Work* work = findWork(id);
    if (work == nullptr) {
        return;
    }
    work->done = done;
    work->total = total;
    Q_EMIT workChanged();
}

void LibraryWork::finished(std::uint64_t id, const Outcome& outcome) {
    const auto it = std::find_if(work_.begin(), work_.end(), [id](const Work& w) { return w.id == id; });
    if (it == work_.end()) {
        return;
    }
    const Work work = std::move(*it);
    work_.erase(it);
    Q_EMIT workChanged();
    const std::vector<LibraryScreenModel*> shown = screens();
    if (!outcome.status && !outcome.error) {
        // Cancelled: the note that the work runs goes where it still shows.
        for (LibraryScreenModel* screen : shown) {
            if (work.note && screen->statusMessage() == work.note) {
                screen->setStatusMessage(std::nullopt);
            }
        }
        return;
    }
    bool reached = false;
    for (LibraryScreenModel* screen : shown) {
        // A trim's message names its output folder: it stands on any screen.
        if (work.kind == Kind::trim || screen->folderURL() == work.folder) {
            if (outcome.status) {
                screen->setStatusMessage(outcome.status);
            } else {
                // The note that the work runs is over: it does not stand beside its failure.
                if (work.note && screen->statusMessage() == work.note) {
                    screen->setStatusMessage(std::nullopt);
                }
                screen->setErrorMessage(outcome.error);
            }
            reached = true;
        }
    }
    if (reached) {
        return;
    }
    if (outcome.error) {
        appState_.setLastError(outcome.error);
        return;
    }
    const bool folderOnScreen =
        std::any_of(shown.begin(), shown.end(), [](const LibraryScreenModel* s) { return s->folderURL().has_value(); });
    if (!folderOnScreen) {
        kept_.push_back({work.folder, *outcome.status, work.kind == Kind::trim});
    }
}

} // namespace kl
