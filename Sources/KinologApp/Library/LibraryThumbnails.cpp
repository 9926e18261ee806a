/*
 * Supplies list rows with poster pictures without blocking the thread that asks. A request returns
 * a picture already held, or queues the work and returns nothing; a worker thread then reads the
 * poster or falls back to a frame of the video, and posts the result back to the object's own
 * thread, which stores it and emits a signal. The mutex covers the queue, which both sides touch,
 * while the records of shown, failed and pending keys are used without it.
 */
#include "KinologApp/Library/LibraryThumbnails.h"

#include "KLCore/SafeFile.h"
#include "KLFrames/VideoThumbnailer.h"
#include "KinologApp/Views/PictureScaling.h"

#include <QFile>
#include <QMetaObject>

#include <exception>

namespace kl {
namespace {

// Generated pictures for the whole process, filled from the worker threads of every instance.
struct GeneratedCache {
    std::mutex mutex;
    QCache<QString, QImage> images{LibraryThumbnails::generatedCacheLimit};
};

// The static is built on the first call, and the language makes that safe even when several
// workers arrive together.
GeneratedCache& generatedCache() {
    static GeneratedCache cache;
    return cache;
}

// How many shown pictures a list keeps: many screens' worth of rows.
constexpr int shownLimit = 300;

std::optional<QImage> decoded(const char* bytes, std::size_t size) {
    QImage image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes), static_cast<int>(size))) {
        return std::nullopt;
    }
    return image;
}

} // namespace

LibraryThumbnails::Loaders LibraryThumbnails::defaultLoaders() {
    return Loaders{
        [](const std::filesystem::path& poster) -> std::optional<std::string> {
            // A missing or unreadable poster is no error: the video stands in for it.
            try {
                return SafeFile::readBounded(poster, maxPosterBytes);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        [](const std::filesystem::path& video, std::stop_token stop) {
            return kl::VideoThumbnailer::jpegThumbnail(video, maxPixelSize, compressionQuality, std::move(stop));
        },
    };
}

LibraryThumbnails::LibraryThumbnails(QObject* parent) : LibraryThumbnails(defaultLoaders(), parent) {}

LibraryThumbnails::LibraryThumbnails(Loaders loaders, QObject* parent)
    : QObject(parent), loaders_(std::move(loaders)), shown_(shownLimit) {
    workers_.reserve(workerCount);
    for (int i = 0; i < workerCount; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

// Two passes keep the wait near that of the slowest worker instead of the sum of all. The joins
// must end before the members go, since the workers use the queue, the mutex and the loaders.
LibraryThumbnails::~LibraryThumbnails() {
    // Ask every thread first, so that they wind down together.
    for (std::jthread& worker : workers_) {
        worker.request_stop();
    }
    for (std::jthread& worker : workers_) {
        worker.join();
    }
}

QString LibraryThumbnails::key(const std::filesystem::path& posterURL) {
    return QFile::decodeName(QByteArray::fromStdString(posterURL.native()));
}

// A picture the cache has evicted reports idle again, so it can be requested anew. Looking with
// contains() does not count as a use for the eviction order.
LibraryThumbnails::State LibraryThumbnails::state(const std::filesystem::path& posterURL) const {
    const QString name = key(posterURL);
    if (shown_.contains(name)) {
        return State::shown;
    }
    if (failed_.contains(name)) {
        return State::failed;
    }
    return pending_.contains(name) ? State::loading : State::idle;
}

std::optional<QImage> LibraryThumbnails::request(const std::filesystem::path& posterURL,
                                                 const std::optional<std::filesystem::path>& sourceVideoURL) {
    const QString name = key(posterURL);
    // Unlike contains(), object() marks the entry as recently used, so rows being painted are
    // evicted last.
    if (const QImage* image = shown_.object(name)) {
        return *image;
    }
    if (failed_.contains(name) || pending_.contains(name)) {
        return std::nullopt;
    }
    pending_.insert(name);
    {
        const std::lock_guard lock(mutex_);
        // Workers also take from the front, so the newest request is served first and the overflow
        // below drops the oldest.
        queue_.push_front(Request{name, posterURL, sourceVideoURL});
        while (queue_.size() > queueLimit) {
            // Its row is asked again when it is painted again.
            pending_.remove(queue_.back().key);
            queue_.pop_back();
        }
    }
    available_.notify_one();
    return std::nullopt;
}

void LibraryThumbnails::work(std::stop_token stop) {
    while (true) {
        Request next;
        {
            std::unique_lock lock(mutex_);
            // The wait gives the predicate's value: false only when a stop is requested and the
            // queue is empty. With requests still queued, a stopping worker takes one more and
            // leaves at the check after load().
            if (!available_.wait(lock, stop, [this] { return !queue_.empty(); })) {
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        std::optional<QImage> image = load(next, stop);
        if (stop.stop_requested()) {
            // Going away: a load cut short is no failure, and nobody waits for it.
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [guard = self_, key = next.key, image = std::move(image)] {
                if (guard) {
                    guard->finish(key, image);
                }
            },
            Qt::QueuedConnection);
    }
}

std::optional<QImage> LibraryThumbnails::load(const Request& request, std::stop_token stop) const {
    if (const std::optional<std::string> bytes = loaders_.readPoster(request.poster)) {
        if (std::optional<QImage> poster = decoded(bytes->data(), bytes->size())) {
            // Held no larger than a generated picture: the row draws it far smaller. Scaled on this
            // thread: Qt's smooth scaling would hand a large poster to its shared threads and wait.
            if (poster->width() > maxPixelSize || poster->height() > maxPixelSize) {
                const int side = static_cast<int>(maxPixelSize);
                return PictureScaling::resampled(*poster, poster->size().scaled(side, side, Qt::KeepAspectRatio));
            }
            return poster;
        }
    }
    if (!request.video || stop.stop_requested()) {
        return std::nullopt;
    }
    const QString videoKey = key(*request.video);
    GeneratedCache& cache = generatedCache();
    {
        // The lock is not held while a thumbnail is generated, so other workers can use the cache
        // meanwhile. Two of them may generate the same video's picture; the later insert replaces
        // the earlier.
        const std::lock_guard lock(cache.mutex);
        if (const QImage* hit = cache.images.object(videoKey)) {
            return *hit;
        }
    }
    const std::optional<std::vector<std::uint8_t>> jpeg = loaders_.videoThumbnail(*request.video, stop);
    if (!jpeg) {
        return std::nullopt;
    }
    std::optional<QImage> image = decoded(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
    if (image) {
        const std::lock_guard lock(cache.mutex);
        // The cache owns the new QImage, which shares its pixels with the returned one.
        cache.images.insert(videoKey, new QImage(*image));
    }
    return image;
}

// The key leaves pending and its outcome is stored before the signal, so a slot that calls
// request() or state() already sees the result. A failure is signalled too, with a null image.
void LibraryThumbnails::finish(const QString& key, const std::optional<QImage>& image) {
    pending_.remove(key);
    if (image) {
        shown_.insert(key, new QImage(*image));
    } else {
        failed_.insert(key);
    }
    Q_EMIT thumbnailLoaded(key, image.value_or(QImage()));
}

} // namespace kl
