#include "KLVision/LocalSpeechTranscriptionProvider.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/SpeechAudioDecoder.h"

// The only file that sees the PocketSphinx and sphinxbase headers: they define int32, TRUE and
// the like at global scope and clash with other libraries' headers.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#ifndef KINOLOG_POCKETSPHINX_MODELDIR
#define KINOLOG_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace kl {

namespace {

// One installable model: the language it serves, its folder under the model folder, and the
// package that installs it.
struct SpeechModel {
    std::string_view language;
    std::string_view folder;
    std::string_view package;
};

constexpr std::array speechModels = {SpeechModel{"en", "en-us", "pocketsphinx-en-us"}};

// The files of a model folder: the acoustic model folder, the language model and the dictionary.
struct ModelFiles {
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;

    explicit ModelFiles(const std::filesystem::path& folder)
        : acousticModel(folder / folder.filename()), languageModel(folder / (folder.filename().string() + ".lm.bin")),
          dictionary(folder / ("cmudict-" + folder.filename().string() + ".dict")) {}

    bool installed() const {
        std::error_code ignored;
        return std::filesystem::is_regular_file(acousticModel / "mdef", ignored) &&
               std::filesystem::is_regular_file(languageModel, ignored) &&
               std::filesystem::is_regular_file(dictionary, ignored);
    }
};

// The language part of a locale identifier ("de" of "de_DE" or "de-DE"), in lower case.
std::string languageOf(std::string_view localeIdentifier) {
    std::string language(localeIdentifier.substr(0, localeIdentifier.find_first_of("-_.@")));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return language;
}

const SpeechModel* modelFor(std::string_view localeIdentifier) {
    const std::string language = languageOf(localeIdentifier);
    for (const SpeechModel& model : speechModels) {
        if (model.language == language) {
            return &model;
        }
    }
    return nullptr;
}

KLError recognitionFailed(std::string_view reason) {
    return KLError::providerTransport("on-device speech recognition failed: " + std::string(reason));
}

// Filler tokens ("<s>", "</s>", "<sil>", "[NOISE]", "++NOISE++") are no words.
bool isFiller(std::string_view token) {
    return token.empty() || token.front() == '<' || token.front() == '[' || token.starts_with("++");
}

// "to(2)" names the second pronunciation of "to".
std::string_view withoutPronunciationSuffix(std::string_view word) {
    if (word.size() < 3 || word.back() != ')') {
        return word;
    }
    const std::size_t open = word.rfind('(');
    if (open == std::string_view::npos || open == 0 || open + 2 > word.size() - 1) {
        return word;
    }
    const std::string_view digits = word.substr(open + 1, word.size() - open - 2);
    const bool allDigits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    return allDigits ? word.substr(0, open) : word;
}

// The libraries log hundreds of lines per decoder to standard error. Their log is one global
// stream: "-logfn" would make every new decoder close the stream that decoders running in other
// threads write to, so it is switched off once for the whole process instead.
void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// One decoder for a whole transcription (making one takes more than half a second), and a
// separate front end that only listens for pauses. Audio is gathered until the voice detection
// reports the end of speech, and that piece is then recognised as one utterance: the model
// normalises its features over a whole utterance, which recognises clearly better than streaming.
class Recogniser {
public:
    explicit Recogniser(const ModelFiles& files) {
        const std::string hmm = files.acousticModel.string();
        const std::string lm = files.languageModel.string();
        const std::string dict = files.dictionary.string();
        silenceLibraryLog();
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                              nullptr);
        decoder_ = config_ != nullptr ? ps_init(config_) : nullptr;
        pauses_ = decoder_ != nullptr ? fe_init_auto_r(ps_get_config(decoder_)) : nullptr;
        if (pauses_ == nullptr || fe_start_utt(pauses_) < 0) {
            release();
            throw recognitionFailed("the speech model in " + files.acousticModel.parent_path().string() +
                                    " could not be loaded");
        }
        cepstra_.resize(static_cast<std::size_t>(fe_get_output_size(pauses_)) * frameRows);
        for (std::size_t row = 0; row < frameRows; ++row) {
            rows_[row] = cepstra_.data() + row * static_cast<std::size_t>(fe_get_output_size(pauses_));
        }
    }
    Recogniser(const Recogniser&) = delete;
    Recogniser& operator=(const Recogniser&) = delete;
    ~Recogniser() { release(); }

    void add(std::span<const std::int16_t> samples, const std::stop_token& stopToken) {
        while (!samples.empty()) {
            const std::span<const std::int16_t> block = samples.first(std::min(samples.size(), blockSamples));
            samples = samples.subspan(block.size());
            utterance_.insert(utterance_.end(), block.begin(), block.end());
            const std::int16_t* next = block.data();
            std::size_t left = block.size();
            while (left > 0) {
                auto frames = static_cast<int32>(frameRows);
                const std::size_t before = left;
                if (fe_process_frames(pauses_, &next, &left, rows_.data(), &frames, nullptr) < 0 || left == before) {
                    throw recognitionFailed("the voice detection failed");
                }
            }
            const bool inSpeech = fe_get_vad_state(pauses_) != 0;
            if ((heardSpeech_ && !inSpeech) || utterance_.size() >= longestUtterance) {
                recogniseUtterance(stopToken);
            }
            heardSpeech_ = inSpeech;
        }
    }

    std::string finish(const std::stop_token& stopToken) {
        recogniseUtterance(stopToken);
        std::string text;
        for (const std::string& word : words_) {
            text += text.empty() ? word : " " + word;
        }
        return text;
    }

private:
    static constexpr std::size_t frameRows = 64;
    static constexpr std::size_t blockSamples = 2048;
    // A piece without a pause is cut after 20 s, so memory and the wait for a cancellation stay small.
    static constexpr std::size_t longestUtterance = 20 * speechSampleRate;

    void recogniseUtterance(const std::stop_token& stopToken) {
        if (stopToken.stop_requested()) {
            throw CancellationError();
        }
        if (utterance_.empty()) {
            return;
        }
        if (ps_start_utt(decoder_) < 0 ||
            ps_process_raw(decoder_, utterance_.data(), utterance_.size(), FALSE, TRUE) < 0 ||
            ps_end_utt(decoder_) < 0) {
            throw recognitionFailed("the recogniser could not process the audio");
        }
        utterance_.clear();
        for (ps_seg_t* segment = ps_seg_iter(decoder_); segment != nullptr; segment = ps_seg_next(segment)) {
            const char* token = ps_seg_word(segment);
            const std::string_view word = withoutPronunciationSuffix(token != nullptr ? token : "");
            if (!isFiller(word)) {
                words_.emplace_back(word);
            }
        }
    }

    void release() {
        if (pauses_ != nullptr) {
            fe_free(pauses_);
        }
        if (decoder_ != nullptr) {
            ps_free(decoder_);
        }
        if (config_ != nullptr) {
            cmd_ln_free_r(config_);
        }
        pauses_ = nullptr;
        decoder_ = nullptr;
        config_ = nullptr;
    }

    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* decoder_ = nullptr;
    fe_t* pauses_ = nullptr;
    std::vector<mfcc_t> cepstra_;
    std::array<mfcc_t*, frameRows> rows_{};
    std::vector<std::int16_t> utterance_;
    bool heardSpeech_ = false;
    std::vector<std::string> words_;
};

} // namespace

std::string_view statusName(SpeechAuthorizationStatus status) {
    switch (status) {
    case SpeechAuthorizationStatus::notDetermined:
        return "notDetermined";
    case SpeechAuthorizationStatus::denied:
        return "denied";
    case SpeechAuthorizationStatus::restricted:
        return "restricted";
    case SpeechAuthorizationStatus::authorized:
        return "authorized";
    }
    return "unknown";
}

LocalSpeechTranscriptionProvider::LocalSpeechTranscriptionProvider(std::string modelId,
                                                                   std::optional<std::string> localeIdentifier,
                                                                   std::filesystem::path modelFolder,
                                                                   AuthorizationRequest authorize)
    : modelId_(std::move(modelId)), localeIdentifier_(std::move(localeIdentifier)),
      modelFolder_(std::move(modelFolder)), authorize_(std::move(authorize)) {}

std::string LocalSpeechTranscriptionProvider::resolveLocale(const std::optional<std::string>& requestLanguage,
                                                            const std::optional<std::string>& override) {
    if (override && !override->empty()) {
        return *override;
    }
    if (requestLanguage && !requestLanguage->empty()) {
        return *requestLanguage;
    }
    return currentLocaleIdentifier();
}

std::string LocalSpeechTranscriptionProvider::currentLocaleIdentifier() {
    std::string_view value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* set = std::getenv(name);
        if (set != nullptr && *set != '\0') {
            value = set;
            break;
        }
    }
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") {
        return "en_US_POSIX";
    }
    return std::string(value);
}

SpeechAuthorizationStatus LocalSpeechTranscriptionProvider::requestAuthorization() {
    return SpeechAuthorizationStatus::authorized;
}

std::filesystem::path LocalSpeechTranscriptionProvider::defaultModelFolder() { return KINOLOG_POCKETSPHINX_MODELDIR; }

TranscriptionResponse LocalSpeechTranscriptionProvider::transcribe(const TranscriptionRequest& request,
                                                                   std::stop_token stopToken) const {
    const std::string locale = resolveLocale(request.language, localeIdentifier_);
    const SpeechModel* model = modelFor(locale);
    if (model == nullptr) {
        throw KLError::providerTransport("on-device speech recognizer unavailable for locale '" + locale + "'");
    }
    const std::filesystem::path languageModelFolder = modelFolder_ / model->folder;
    if (!ModelFiles(languageModelFolder).installed()) {
        throw KLError::providerTransport("no on-device speech model installed for '" + locale +
                                         "' \u2014 install the " + std::string(model->package) +
                                         " package, or use a cloud transcription provider");
    }
    const SpeechAuthorizationStatus status = authorize_();
    if (status != SpeechAuthorizationStatus::authorized) {
        throw KLError::providerTransport(
            "speech recognition not authorized (status: " + std::string(statusName(status)) +
            ") \u2014 grant permission in this computer's privacy settings");
    }
    const std::string text = runRecognition(languageModelFolder, request.audioURL, stopToken);
    return TranscriptionResponse{text::trimmedWhitespace(text), modelId_, locale, std::nullopt};
}

std::string LocalSpeechTranscriptionProvider::runRecognition(const std::filesystem::path& languageModelFolder,
                                                             const std::filesystem::path& audioURL,
                                                             std::stop_token stopToken) {
    // Made with the first samples, so that a file that cannot be read fails without loading the model.
    std::optional<Recogniser> recogniser;
    try {
        decodeSpeechAudio(audioURL, stopToken, [&](std::span<const std::int16_t> samples) {
            if (!recogniser) {
                recogniser.emplace(ModelFiles(languageModelFolder));
            }
            recogniser->add(samples, stopToken);
        });
    } catch (const PlatformError& error) {
        throw recognitionFailed(error.what());
    }
    return recogniser ? recogniser->finish(stopToken) : std::string();
}

} // namespace kl
