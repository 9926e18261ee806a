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
class LibraryWork;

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
// "Export not saved: the library left the folder “harbour” before the file was chosen."
std::string exportNotSaved(const std::filesystem::path& folder);
inline constexpr std::string_view noSourcesToTrim = "No source videos found to trim.";
inline constexpr std::string_view ffmpegMissing =
    "ffmpeg not found. Install it (e.g. `sudo apt install ffmpeg`) to trim clips.";
inline constexpr std::string_view trimFailed = "Clip trim failed: ";
// The end of a trim that refused some of its videos: their messages, the first three of them and the
// number of the others, then what was cut: "Clip trim failed: pipe.mov: Not a regular file (trimmed
// 2 clips → trims)".
std::string trimRefused(const std::vector<std::string>& refused, std::size_t cut, std::string_view outputName);

inline constexpr std::string_view defaultExportName = "Kinolog Export";
inline constexpr std::string_view defaultFileBase = "export";
inline constexpr std::string_view indexJSONName = "_INDEX.json";
inline constexpr std::string_view indexMarkdownName = "_INDEX.md";

// "1 clip", "3 ranges".
std::string counted(std::size_t n, std::string_view noun);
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
// The clips whose source name resolves, each with the ranges of its shots, in order. The items share
// the clips' descriptions, which stay in the list; the list lives as long as any item. Reports after
// each clip and throws CancellationError once `stop` is requested.
std::vector<ExportItem> exportItems(const std::shared_ptr<const std::vector<LoadedSidecar>>& sidecars,
                                    std::stop_token stop = {},
                                    const std::function<void(std::size_t done)>& progress = {});

// The footer's actions of the library screen: writing the folder index, queueing flagged clips again,
// the timeline exports and the trims of the listed clips. Lives on the main thread, one per screen,
// and acts only while the screen shows a loaded folder. The index, the exports and the trims are
// handed to the application's LibraryWork, which outlives the screen: leaving the library does not
// stop them, and their outcome reaches the user where they are when it ends. A timeline export makes
// its text in the background, asks for the file on the main thread and writes it in the background
// again.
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

    // Acts on the screen's clips and messages while the screen exists, and follows its changes. Its
    // work goes to the LibraryWork of the screen's application state.
    LibraryActions(LibraryScreenModel& screen, Dialogs dialogs, MakeBridge makeBridge = &searchedBridge,
                   QObject* parent = nullptr);
    // The work started here goes on.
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
    // The listed clips: the hits' clips in list order (at most exportLimit), else every loaded clip,
    // as the screen's own list (not copied).
    std::shared_ptr<const std::vector<LoadedSidecar>> exportSet() const;
    std::size_t exportSetCount() const;
    // "Export (12)", or "Export" for none.
    std::string exportTitle() const;
    // The export set's clips whose source name resolves, each with the ranges of its shots.
    std::vector<ExportItem> buildExportItems() const;
    // The typed search, trimmed; names the export's file and its project.
    std::string exportName() const;
    // "beach_sunset.fcpxml", "export.csv".
    std::string proposedFileName(TextExportFormat format) const;

    // A folder is open and loaded: while another one loads, the clips listed are not yet its own.
    bool hasLoadedFolder() const;
    bool canBuildIndex() const { return hasLoadedFolder(); }
    bool canRerate() const { return hasLoadedFolder() && rerateCount() > 0; }
    // The export menu, with its trim.
    bool canExport() const { return hasLoadedFolder() && exportSetCount() > 0; }

    // ---- Actions ----
    void buildIndex();
    void rerateFlagged();
    void exportTextFormat(TextExportFormat format);
    void trimClips();

    // ---- Work in the background ----
    // Library work runs, started from this screen or an earlier one.
    bool isWorking() const;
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
    friend class LibraryWork;

    void clearMessages();
    // The screen has changed: when it shows another folder, the work hands it what belongs there.
    void followScreen();

    QPointer<LibraryScreenModel> screen_;
    QPointer<LibraryWork> work_;
    Dialogs dialogs_;
    MakeBridge makeBridge_;
    bool includeRefusals_ = false;
    std::optional<std::filesystem::path> shownFolder_;
};

} // namespace kl
