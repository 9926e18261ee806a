#pragma once

#include "KinologApp/Library/LibraryActions.h"

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kl {

class AppState;
class FFmpegBridge;
class LibraryScreenModel;
class SerialWorker;

// The work that the library's footer starts in the background: index writes, timeline exports and
// trims, each kind on a thread of its own (jobs in order). It lives as long as the application state,
// so that work the user started finishes when the library screen is left; only a Cancel stops it, or
// the end of the program. Lives on the main thread.
//
// Outcomes reach the user wherever they are when the work ends:
// - a screen shows the work's folder: its footer shows the outcome;
// - a trim's outcome names its output folder: it goes to any screen, whatever folder it shows, and
//   while there is no screen it waits for the next one, whatever folder that shows;
// - no screen shows the folder: a failure goes to the main window's alert; a status waits while no
//   screen shows any folder (the user left the library) and shows when a screen comes to show the
//   work's folder; a screen that comes to show another folder, or shows one already, drops it.
// - an export whose file cannot be asked for, because no screen shows its folder when its text is
//   ready, fails: "Export not saved: …".
// A screen that comes to show the folder of a running trim shows the trim's note again.
//
// It also remembers, while the program runs, the folders whose load the user cancelled before they
// showed, so that no screen starts such a load again by itself; and it takes over the threads of a
// screen that is left, so that leaving never waits for them.
class LibraryWork final : public QObject {
    Q_OBJECT

public:
    // The application's one owner of library work: made on first use as a child of the state.
    static LibraryWork& of(AppState& appState);

    explicit LibraryWork(AppState& appState, QObject* parent = nullptr);
    // Stops the running work and the work waiting, and waits for it; nothing more is reported.
    ~LibraryWork() override;

    LibraryWork(const LibraryWork&) = delete;
    LibraryWork& operator=(const LibraryWork&) = delete;

    bool isWorking() const { return !work_.empty(); }
    // A timeline export is being made, asked for or written.
    bool isExporting() const;
    // Steps done and steps to do of the running trim (ranges) or else of the running export (clips
    // resolved); none while only an index is written.
    std::optional<std::pair<std::size_t, std::size_t>> progress() const;
    // Stops all running and waiting work; nothing more is reported for it.
    void cancel();

    // Writes the index of the loaded clips into the folder. The list is read in place and kept until
    // the work ends.
    void buildIndex(const std::filesystem::path& folder, std::shared_ptr<const std::vector<LoadedSidecar>> sidecars);
    // Makes the export of the folder's listed clips; once its text is ready a screen showing the
    // folder asks for the file, and it is written there. With no such screen it is not saved, and
    // says so. The list is read in place and kept until the text is made.
    void exportTimeline(const std::filesystem::path& folder, TextExportFormat format, std::string name,
                        std::string proposedName, std::shared_ptr<const std::vector<LoadedSidecar>> sidecars);
    // Cuts every range of the items into the output folder. Returns the note shown while it runs
    // ("Trimming 3 clips…").
    std::string trim(const std::filesystem::path& folder, std::vector<ExportItem> items,
                     const std::filesystem::path& output, std::shared_ptr<const FFmpegBridge> bridge);

    // A folder's load was cancelled before the folder showed: screens do not restore it.
    void loadCancelled(const std::filesystem::path& folder);
    // The user chose the folder: screens restore it again.
    void folderChosen(const std::filesystem::path& folder);
    // Whether a screen may open the saved folder by itself.
    bool restores(const std::filesystem::path& folder) const;

    // Takes over what a screen that is left cannot wait for: its threads, which are asked to stop now,
    // and what it held. A thread of this object joins the threads, one after another, then lets go of
    // what was held and hands the memory freed back to the system, so that leaving a screen never
    // holds the window, whatever runs there; this object's end joins what still runs.
    void retire(std::vector<std::unique_ptr<SerialWorker>> workers, std::shared_ptr<const void> held = {});
    // Runs the call on the main thread if the screen still exists then; otherwise lets go of it unrun,
    // on the thread that joins left screens' threads, as the results it holds may be large. Any thread
    // while this object exists: the screen's own threads post through here, since they may outlive it.
    void postToScreen(QPointer<LibraryScreenModel> screen, std::function<void()> call);

Q_SIGNALS:
    // Work started, moved on or ended.
    void workChanged();

private:
    friend class LibraryActions;

    enum class Kind { index, exporting, trim };
    struct Work {
        std::uint64_t id = 0;
        Kind kind = Kind::index;
        std::filesystem::path folder; // the library folder it was started for
        std::shared_ptr<std::stop_source> stop;
        std::size_t done = 0;
        std::size_t total = 0;
        std::optional<std::string> note; // shown while it runs
    };
    // How a job ended: a status, an error, or neither (cancelled).
    struct Outcome {
        std::optional<std::string> status;
        std::optional<std::string> error;
    };
    // A status kept while no screen existed.
    struct KeptStatus {
        std::filesystem::path folder;
        std::string status;
        bool anyFolder = false; // a trim's, shown whatever folder the next screen shows
    };

    // The screens, as their actions come and go.
    void attach(LibraryActions& actions);
    void detach(LibraryActions& actions);
    // A screen has come to show another folder (`folderChanged`), or is shown: the statuses kept for
    // it and, when it has come to show a folder, the notes of that folder's running trims.
    void screenShows(LibraryScreenModel& screen, bool folderChanged);
    std::vector<LibraryScreenModel*> screens() const;

    Work& startWork(Kind kind, const std::filesystem::path& folder, std::size_t total);
    Work* findWork(std::uint64_t id);
    void exportPrepared(std::uint64_t id, const std::string& proposedName, std::size_t ranges, std::string content);
    void progressed(std::uint64_t id, std::size_t done, std::size_t total);
    void finished(std::uint64_t id, const Outcome& outcome);
    // Runs the call on the main thread unless this object is gone by then. Any thread.
    void post(std::function<void()> call);

    AppState& appState_;
    const QPointer<LibraryWork> self_{this};
    std::vector<QPointer<LibraryActions>> attached_;
    std::vector<Work> work_;
    std::vector<KeptStatus> kept_;
    std::set<std::filesystem::path> cancelledLoads_;
    std::uint64_t nextWorkID_ = 0;
    // Last: joined first, before anything their jobs touch is gone.
    std::unique_ptr<SerialWorker> indexWorker_;
    std::unique_ptr<SerialWorker> exportWorker_;
    std::unique_ptr<SerialWorker> trimWorker_;
    // Joins the threads of screens that were left.
    std::unique_ptr<SerialWorker> retiring_;
};

} // namespace kl
