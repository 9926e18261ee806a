#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kl {

// The pictures at the left of the library's rows: the clip's poster when it reads, else a picture
// generated from the source video, else nothing (the row keeps its placeholder). Files are read and
// decoded on two owned threads; results reach the main thread as signals. Generated pictures are
// kept in one cache for the whole process, keyed by the video, so that a clip seen again does not
// open its video again; posters are not cached there.
//
// Each row is known by its poster path. Its state lives as long as this object: once a picture is
// shown or both sources have failed, the row is not loaded again (a picture pushed out of the
// bounded store of shown pictures is loaded again when its row is painted).
class LibraryThumbnails final : public QObject {
    Q_OBJECT

public:
    // The bytes of a poster file, or nothing when it cannot be read.
    using PosterReader = std::function<std::optional<std::string>(const std::filesystem::path& poster)>;
    // A JPEG picture of the video no larger than `maxPixelSize` on its longer side, or nothing.
    // Returns early with nothing when `stop` is requested.
    using VideoFrameLoader = std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path& video,
                                                                                    std::stop_token stop)>;

    struct Loaders {
        PosterReader readPoster;
        VideoFrameLoader videoThumbnail;
    };

    // Bounded reads of regular files, and the frames module's thumbnailer.
    static Loaders defaultLoaders();

    enum class State { idle, loading, shown, failed };

    static constexpr int workerCount = 2;
    // Waiting requests beyond this many are dropped, oldest first: they belong to rows scrolled away.
    static constexpr std::size_t queueLimit = 64;
    // The process-wide cache of generated pictures.
    static constexpr int generatedCacheLimit = 400;
    static constexpr double maxPixelSize = 240;
    static constexpr double compressionQuality = 0.8;
    // The largest poster file read.
    static constexpr std::int64_t maxPosterBytes = 32 * 1024 * 1024;

    explicit LibraryThumbnails(QObject* parent = nullptr);
    explicit LibraryThumbnails(Loaders loaders, QObject* parent = nullptr);
    // Stops the running loads, drops the waiting ones and joins the threads.
    ~LibraryThumbnails() override;
    LibraryThumbnails(const LibraryThumbnails&) = delete;
    LibraryThumbnails& operator=(const LibraryThumbnails&) = delete;

    // The picture of the row with this poster when it is loaded; otherwise nothing, and the first
    // call (or the first after its request was dropped) schedules the load, newest first. Main thread.
    std::optional<QImage> request(const std::filesystem::path& posterURL,
                                  const std::optional<std::filesystem::path>& sourceVideoURL);

    State state(const std::filesystem::path& posterURL) const;

    // The text by which signals name a row.
    static QString key(const std::filesystem::path& posterURL);

Q_SIGNALS:
    // A load has ended: `image` is the row's picture, or null when neither source gave one.
    void thumbnailLoaded(const QString& posterPath, const QImage& image);

private:
    struct Request {
        QString key;
        std::filesystem::path poster;
        std::optional<std::filesystem::path> video;
    };

    void work(std::stop_token stop);
    std::optional<QImage> load(const Request& request, std::stop_token stop) const;
    void finish(const QString& key, const std::optional<QImage>& image);

    const Loaders loaders_;
    const QPointer<LibraryThumbnails> self_{this};

    // Main thread only.
    QCache<QString, QImage> shown_;
    QSet<QString> pending_; // waiting or running
    QSet<QString> failed_;

    std::mutex mutex_;
    std::condition_variable_any available_;
    std::deque<Request> queue_;         // newest at the front
    std::vector<std::jthread> workers_; // last: started once everything above exists
};

} // namespace kl
