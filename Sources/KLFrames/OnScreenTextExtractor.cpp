#include "KLFrames/OnScreenTextExtractor.h"

#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLFrames/JpegCodec.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>

// libgomp's own entry point; Tesseract's LSTM runs on OpenMP.
extern "C" void omp_set_max_active_levels(int maxLevels);

namespace kl {
namespace {

// Frames carry no resolution of their own; screen resolution keeps Tesseract from guessing one.
constexpr int frameDPI = 96;

// The recogniser of this thread, made on first use. Tesseract's API object is not meant to be
// shared between threads.
tesseract::TessBaseAPI& recogniser() {
    thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
    if (!api) {
        auto fresh = std::make_unique<tesseract::TessBaseAPI>();
        // Tesseract's messages go nowhere: this program writes no log.
        std::vector<std::string> names{"debug_file"};
        std::vector<std::string> values{"/dev/null"};
        if (fresh->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
            throw KLError::frameExtractionFailed(
                "OCR failed: cannot load the English recognition data (install tesseract-ocr-eng)");
        }
        fresh->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        // Keeps this thread's recognitions on this thread alone: callers already run one per processor,
        // and Tesseract asks OpenMP for teams of a fixed size (a num_threads clause, which the thread's
        // number of threads does not bound, and dynamic adjustment only once the load average is high).
        // No active parallel level does it whatever the environment says; the setting is this thread's.
        omp_set_max_active_levels(0);
        api = std::move(fresh);
    }
    return *api;
}

// Tesseract makes pictures of the frame's size several times over for every frame it reads (a copy of
// the frame, its grey and thresholded forms, sums for its line finding): some 25 MB for a frame of
// 1.4 megapixels. Taken from the heap and freed each time, their pages were faulted in afresh for
// every frame. While a thread recognises with a caller's buffers, the picture data of Leptonica
// (Tesseract's pictures) from `lendingFloor` bytes up comes from those buffers and goes back to them,
// so a queue's frames reuse the same memory, which the queue frees when it is idle. Everything else,
// and every picture outside such a recognition, comes from the heap, with the room after it that
// picture memory leaves.
class PictureLending {
public:
    static constexpr std::size_t lendingFloor = 1024 * 1024;

    // Lends `buffers` to this thread's pictures until destroyed.
    explicit PictureLending(FrameBuffers* buffers) : previous_(lender) {
        static std::once_flag installed;
        std::call_once(installed, [] { setPixMemoryManager(&PictureLending::allocate, &PictureLending::release); });
        lender = buffers;
    }
    ~PictureLending() { lender = previous_; }
    PictureLending(const PictureLending&) = delete;
    PictureLending& operator=(const PictureLending&) = delete;

private:
    struct Lent {
        void* data = nullptr;
        PooledBytes bytes;
        FrameBuffers* from = nullptr;
    };

    static void* allocate(std::size_t bytes) noexcept {
        FrameBuffers* buffers = lender;
        if (buffers == nullptr || bytes < lendingFloor) {
            // With the room every picture's bytes have after them, as the buffers give it.
            return bytes > SIZE_MAX - pictureMemory::room ? nullptr : std::malloc(bytes + pictureMemory::room);
        }
        try {
            PooledBytes taken = buffers->take(bytes);
            void* data = taken.data();
            const std::lock_guard lock(lentMutex);
            lent.push_back({data, std::move(taken), buffers});
            lentCount.fetch_add(1, std::memory_order_relaxed);
            return data;
        } catch (...) {
            return nullptr; // as malloc would: Leptonica reports it
        }
    }

    // A picture freed outside a recognition with the buffers it came from is simply freed: they may
    // be gone by then.
    static void release(void* data) noexcept {
        if (data != nullptr && lentCount.load(std::memory_order_relaxed) > 0) {
            std::unique_lock lock(lentMutex);
            const auto found = std::find_if(lent.begin(), lent.end(), [&](const Lent& l) { return l.data == data; });
            if (found != lent.end()) {
                Lent back = std::move(*found);
                *found = std::move(lent.back());
                lent.pop_back();
                lentCount.fetch_sub(1, std::memory_order_relaxed);
                lock.unlock();
                if (back.from != lender) {
                    back.bytes.free();
                }
                return; // the bytes go back with `back`
            }
        }
        std::free(data);
    }

    static thread_local FrameBuffers* lender;
    static std::mutex lentMutex;
    static std::vector<Lent> lent; // a few per thread recognising now
    static std::atomic<std::size_t> lentCount;

    FrameBuffers* previous_;
};

thread_local FrameBuffers* PictureLending::lender = nullptr;
std::mutex PictureLending::lentMutex;
std::vector<PictureLending::Lent> PictureLending::lent;
std::atomic<std::size_t> PictureLending::lentCount{0};

// Releases the picture and the results of one recognition, however it ends.
class ClearOnExit {
public:
    explicit ClearOnExit(tesseract::TessBaseAPI& api) : api_(api) {}
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;
    ~ClearOnExit() { api_.Clear(); }

private:
    tesseract::TessBaseAPI& api_;
};

} // namespace

OnScreenTextExtractor::OnScreenTextExtractor(float minConfidence) : minConfidence_(minConfidence) {}

std::vector<std::string> OnScreenTextExtractor::selectLines(const std::vector<std::optional<Candidate>>& lines) const {
    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    for (const auto& line : lines) {
        if (!line || line->confidence < minConfidence_) {
            continue;
        }
        std::string trimmed = text::trimmedWhitespace(line->text);
        if (trimmed.empty() || !taken.insert(text::nfc(trimmed)).second) {
            continue;
        }
        result.push_back(std::move(trimmed));
    }
    return result;
}

std::vector<std::string> OnScreenTextExtractor::recognize(std::span<const std::uint8_t> jpegData,
                                                          FrameBuffers* buffers) const {
    std::optional<Picture> picture = jpeg::decode(jpegData, buffers);
    if (!picture) {
        throw KLError::frameExtractionFailed("OCR: input is not a decodable image");
    }
    tesseract::TessBaseAPI& api = recogniser();
    const PictureLending lending(buffers);
    const ClearOnExit clear(api); // destroyed first: the recognition's pictures go back while lent
    api.SetImage(picture->rgb.data(), static_cast<int>(picture->width), static_cast<int>(picture->height), 3,
                 static_cast<int>(picture->rowBytes()));
    api.SetSourceResolution(frameDPI);
    if (api.Recognize(nullptr) != 0) {
        throw KLError::frameExtractionFailed("OCR failed: recognition did not complete");
    }

    std::vector<std::optional<Candidate>> lines;
    const std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            if (it->Empty(tesseract::RIL_TEXTLINE)) {
                continue;
            }
            const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text) {
                lines.emplace_back();
                continue;
            }
            lines.push_back(Candidate{text.get(), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    return selectLines(lines);
}

} // namespace kl
