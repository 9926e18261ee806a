#include "KLFrames/OnScreenTextExtractor.h"

#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLFrames/JpegCodec.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>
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

std::vector<std::string> OnScreenTextExtractor::recognize(std::span<const std::uint8_t> jpegData) const {
    const std::optional<Picture> picture = jpeg::decode(jpegData);
    if (!picture) {
        throw KLError::frameExtractionFailed("OCR: input is not a decodable image");
    }
    tesseract::TessBaseAPI& api = recogniser();
    const ClearOnExit clear(api);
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
