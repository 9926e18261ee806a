#pragma once

#include "KinologApp/Settings/PreferencesTabModel.h"

#ifndef Q_MOC_RUN
#include "KLCore/RawEnum.h"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace kl {

namespace SemanticPrefsText {
inline constexpr std::string_view offCaption =
    "Semantic search is off. The Library ranks clips with keyword/fuzzy matching only — no embeddings are computed "
    "and no endpoint is contacted.";
inline constexpr std::string_view onCaption =
    "Blends natural-language meaning (embedding vectors) with the keyword scorer, so a search like \"someone cooking "
    "outdoors\" can surface clips tagged \"campfire\" or \"barbecue\" even without an exact word match. Local-first: "
    "the default endpoint is a local Ollama server, so your descriptions never leave this computer.";
inline constexpr std::string_view ollamaCaption =
    "Ollama default model is 'nomic-embed-text'. Pull it once with `ollama pull nomic-embed-text`. No API key needed.";
inline constexpr std::string_view cacheCaption =
    "Search builds a small per-folder vector cache the first time you search a Library folder. If the endpoint is "
    "unreachable, search keeps working with keyword matching only.";
} // namespace SemanticPrefsText

// The Search tab: semantic search on or off, the embedding backend, model, base URL and the
// embeddings key.
class SemanticPrefsModel final : public PreferencesTabModel {
    Q_OBJECT

public:
    enum class Backend { ollama, openai };

    explicit SemanticPrefsModel(AppState& appState, QObject* parent = nullptr);

    bool enabled() const { return settings().embeddingsEnabled; }
    void setEnabled(bool enabled);

    // "openai" exactly reads as the OpenAI-compatible backend; any other text as Ollama.
    Backend backend() const;
    // Writes the backend's id and swaps a default base URL for the other backend's default; a URL of
    // one's own stays. Acts also before the key has loaded.
    void setBackend(Backend backend);

    const std::string& model() const { return settings().embeddingModel; }
    void setModel(const std::string& model);

    const std::string& baseURL() const { return settings().embeddingBaseURL; }
    void setBaseURL(const std::string& url);
    // The hosted backend receives the key: the insecure-URL warning for its base URL when it parses.
    // None for Ollama, which gets no key.
    std::optional<std::string> baseURLWarning() const;

    const std::string& key() const { return key_; }
    void setKey(const std::string& key);

    // Reads the key; changes no setting.
    void appear() override;
    // Writes the key whatever the backend, then the settings.
    void save() override;

private:
    std::string key_;
};

template <>
struct RawEnumTraits<SemanticPrefsModel::Backend> {
    static constexpr std::array cases = {
        std::pair{SemanticPrefsModel::Backend::ollama, std::string_view("ollama")},
        std::pair{SemanticPrefsModel::Backend::openai, std::string_view("openai")},
    };
};

// "Ollama (local)", "OpenAI-compatible".
std::string_view displayName(SemanticPrefsModel::Backend backend);

} // namespace kl
