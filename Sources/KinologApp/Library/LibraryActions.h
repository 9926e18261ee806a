#pragma once

// moc stops at some C++20 library headers; it needs none of the engine's declarations.
#ifndef Q_MOC_RUN
#include "KLDescription/Export/ExportItem.h"
#include "KLDescription/LibraryFilter.h"
#include "KLDescription/LibraryModel.h"
#endif

#include <QObject>
#include <QPointer>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl {

class FFmpegBridge;
class LibraryScreenModel;
class SerialWorker;

// Texts of the library's footer actions.
namespace LibraryActionText {
inline constexpr std::string_view buildIndex = "Build _INDEX.json + _INDEX.md";
inline constexpr std::string_view rerateFlagged = "Re-rate flagged";
inline constexpr std::string_view exportMenu = "Export";
inline constexpr std::string_view trimClips = "Trim Clips (ffmpeg)…";
inline constexpr std::string_view includeRefusals = "Include refusals";
inline constexpr std::string_view trimHere = "Trim Here";
inline constexpr std::string_view cancel = "Cancel";

inline constexpr std::string_view indexWritten = "Wrote _INDEX.json and _INDEX.md";
inline constexpr std::string_view indexNotUTF8 = "Could not encode _INDEX.md as UTF-8.";
inline constexpr std::string_view writeFailed = "Write failed: ";
inline constexpr std::string_view noRerateCandidates = "No re-ratable clips found (source videos missing?).";
inline constexpr std::string_view nothingToExport = "Nothing to export.";
inline constexpr std::string_view exportNotUTF8 = "Could not encode export as UTF-8.";
inline constexpr std::string_view exportFailed = "Export failed: ";
inline constexpr std::string_view noSourcesToTrim = "No source videos found to trim.";
inline constexpr std::string_view ffmpegMissing =
    "ffmpeg not found. Install it (e.g. `sudo apt install ffmpeg`) to trim clips.";
inline constexpr std::string_view trimFailed = "Clip trim failed: ";

inline constexpr std::string_view defaultExportName = "Kinolog Export";
inline constexpr std::string_view defaultFileBase = "export";
inline constexpr std::string_view indexJSONName = "_INDEX.json";
inline constexpr std::string_view indexMarkdownName = "_INDEX.md";
} // namespace LibraryActionText

// A timeline export, in menu order.
enum class TextExportFormat { fcpxml, edl, csv };
inline constexpr std::array<TextExportFormat, 3> textExportFormats = {TextExportFormat::fcpxml, TextExportFormat::edl,
                                                                      TextExportFormat::csv};
// "FCPXML (Final Cut)…", "EDL (CMX3600)…", "CSV Markers…".
std::string_view menuTitle(TextExportFormat format);
// "fcpxml", "edl", "csv".
std::string_view fileExtension(TextExportFormat format);
// The format's text for the items; `name` titles the FCPXML project and the EDL.
std::string exportText(TextExportFormat format, const std::vector<ExportItem>& items, std::string_view name);

// The footer's actions of the library screen: writing the folder index, queueing flagged clips again,
// the timeline exports and the trims of the listed clips. Lives on the main thread. The index, the
// exports and the trims run on threads of their own (one each, jobs in order) and can be cancelled;
// their outcome reaches the screen only while it exists and still shows the folder they were started
// for. A timeline export makes its text in the background, asks for the file on the main thread and
// writes it in the background again.
class LibraryActions final : public QObject {
    Q_OBJECT

public:
    // The most clips an export takes from the search hits.
    static constexpr std::size_t exportLimit = 500;
    // The time-out of each ffmpeg run of a trim.
    static constexpr double trimProcessTimeout = 300;

    // Where the files go; each answers none when the user cancels. The program's are file dialogs.
    struct Dialogs {
        // Asked with the proposed file name of a timeline export.
        std::function<std::optional<std::filesystem::path>(const std::string& proposedName)> saveFile;
        // The folder for trimmed clips.
        std::function<std::optional<std::filesystem::path>()> chooseTrimFolder;
    };

    // Locates ffmpeg and ffprobe; throws KLError::ffmpegMissing when either is not there.
    using MakeBridge = std::function<std::shared_ptr<const FFmpegBridge>()>;
    // The programs searched for on the usual folders and PATH, each run limited to five minutes.
    static std::shared_ptr<const FFmpegBridge> searchedBridge();

    // Acts on the screen's clips and messages while the screen exists, and follows its changes.
    LibraryActions(LibraryScreenModel& screen, Dialogs dialogs, MakeBridge makeBridge = &searchedBridge,
                   QObject* parent = nullptr);
    // Stops the running index write, export and trim and waits for them; their outcome is dropped.
    ~LibraryActions() override;

    LibraryActions(const LibraryActions&) = delete;
    LibraryActions& operator=(const LibraryActions&) = delete;

    // ---- Derived values ----
    bool hasFolder() const;
    bool includeRefusals() const { return includeRefusals_; }
    void setIncludeRefusals(bool include);
    // The candidates of the loaded clips for the re-rate button; their videos are not looked for.
    std::size_t rerateCount() const;
    // "Re-rate flagged (2)", or "Re-rate flagged" for none.
    std::string rerateTitle() const;
    // The listed clips: the hits' clips in list order (at most exportLimit), else every loaded clip.
    std::vector<LoadedSidecar> exportSet() const;
    std::size_t exportSetCount() const;
    // "Export (12)", or "Export" for none.
    std::string exportTitle() const;
    // The export set's clips whose source name resolves, each with the ranges of its shots.
    std::vector<ExportItem> buildExportItems() const;
    // The typed search, trimmed; names the export's file and its project.
    std::string exportName() const;
    // "beach_sunset.fcpxml", "export.csv".
    std::string proposedFileName(TextExportFormat format) const;

    bool canBuildIndex() const { return hasFolder(); }
    bool canRerate() const { return hasFolder() && rerateCount() > 0; }
    bool canExport() const { return hasFolder() && exportSetCount() > 0; }

    // ---- Actions ----
    void buildIndex();
    void rerateFlagged();
    void exportTextFormat(TextExportFormat format);
    void trimClips();

    // ---- Work in the background ----
    bool isWorking() const { return !work_.empty(); }
    // A timeline export is being made, asked for or written. Until it ends no other export starts (its
    // menu items are off), as behind a modal save dialog.
    bool isExporting() const;
    // Steps done and steps to do of the running trim (ranges) or else of the running export (clips
    // resolved); none while only the index is written.
    std::optional<std::pair<std::size_t, std::size_t>> workProgress() const;
    // Stops the running index write, export and trim and those waiting; nothing more is reported for them.
    void cancel();

Q_SIGNALS:
    // A value the row shows may have changed.
    void changed();
    // Work in the background started, moved on or ended.
    void workChanged();

private:
    enum class WorkKind { index, exporting, trim };
    struct Work {
        std::uint64_t id = 0;
        WorkKind kind = WorkKind::index;
        std::shared_ptr<std::stop_source> stop;
        std::size_t done = 0;
        std::size_t total = 0;
    };
    // How a job in the background ended: a status, an error, or neither (cancelled).
    struct Outcome {
        std::optional<std::string> status;
        std::optional<std::string> error;
    };

    void clearMessages();
    Work& startWork(WorkKind kind, std::size_t total);
    const Work* findWork(std::uint64_t id) const;
    // The export's text is made: asks for the file and writes it there.
    void exportPrepared(std::uint64_t id, const std::filesystem::path& folder, const std::string& proposedName,
                        std::size_t ranges, std::string content);
    void progressed(std::uint64_t id, std::size_t done, std::size_t total);
    // Ends the job and, while the screen still shows `folder`, shows its outcome.
    void finished(std::uint64_t id, const std::filesystem::path& folder, const Outcome& outcome,
                  const std::optional<std::string>& replacedStatus);
    // Runs the call on the main thread unless this object is gone by then. Any thread.
    void post(std::function<void()> call);

    QPointer<LibraryScreenModel> screen_;
    Dialogs dialogs_;
    MakeBridge makeBridge_;
    const QPointer<LibraryActions> self_{this};
    bool includeRefusals_ = false;
    std::vector<Work> work_;
    std::uint64_t nextWorkID_ = 0;
    // Last: joined first, before anything their jobs touch is gone.
    std::unique_ptr<SerialWorker> indexWorker_;
    std::unique_ptr<SerialWorker> exportWorker_;
    std::unique_ptr<SerialWorker> trimWorker_;
};

} // namespace kl
