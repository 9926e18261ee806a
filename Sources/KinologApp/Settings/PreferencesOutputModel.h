#pragma once

#include "KinologApp/Settings/PreferencesTabModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

namespace OutputText {
inline constexpr std::string_view concurrencyCaption =
    "Local LLM servers (Ollama, LM Studio, llama.cpp) typically serve one large-model request at a time. Set this "
    "to 1 if jobs are queueing behind a slow local model.";
inline constexpr std::string_view timeoutCaption =
    "How long to wait for the vision provider before giving up. Local 27B–72B vision models often need 2–5 min per "
    "request; cloud APIs answer in seconds. The app will not retry on timeout.";
inline constexpr std::string_view tokensCaption =
    "Upper bound on what the model is allowed to emit. Unrestricted-mode descriptions are verbose — budget ~1500 "
    "tokens per frame plus 500 for the global summary. Truncation shows up as 'could not decode JSON' with a "
    "cut-off raw response.";
inline constexpr std::string_view standardCaption =
    "Standard mode is tasteful editorial — the model may sanitize or skip explicit content.";
inline constexpr std::string_view unrestrictedCaption =
    "Unrestricted mode authorizes the model to describe nudity, sexual activity, graphic violence, injury, and "
    "weapons in clinical/editorial register — for stock-footage catalogers, archive editors, news/war editors, and "
    "adult-industry post.";
inline constexpr std::string_view unrestrictedWarning =
    "Frontier hosted models (Claude, GPT-4o, GPT-5, Gemini) will refuse regardless of prompt. Use a local vision "
    "model (Qwen-VL, LLaVA, InternVL via llama.cpp/Ollama/LM Studio) or a permissive OpenRouter variant.";
inline constexpr std::string_view minorsCaption =
    "Apparent minors are always refused; the model will return a flagged empty description in that case.";
} // namespace OutputText

// The Output tab: sidecar format and conflict policy, concurrency, request time-out, token limit and
// prompt profile, all fields of the live settings. The sidecar folder has no control and is left as
// the settings hold it.
class OutputPrefsModel final : public PreferencesTabModel {
    Q_OBJECT

public:
    static constexpr std::int64_t minConcurrentJobs = 1;
    static constexpr std::int64_t maxConcurrentJobsLimit = 8;

    explicit OutputPrefsModel(AppState& appState, QObject* parent = nullptr);

    OutputFormat format() const { return settings().output.format; }
    void setFormat(OutputFormat format);
    // The raw value with its first letter upper case: "Markdown", "Json", "Both".
    static std::string formatLabel(OutputFormat format);

    ConflictPolicy conflictPolicy() const { return settings().output.conflictPolicy; }
    void setConflictPolicy(ConflictPolicy policy);

    std::int64_t maxConcurrentJobs() const { return settings().maxConcurrentJobs; }
    void stepMaxConcurrentJobs(int direction);
    // "Max concurrent jobs: 2".
    std::string maxConcurrentJobsText() const;
    // The local-server caption shows while more than one job may run.
    bool showsConcurrencyCaption() const { return maxConcurrentJobs() > 1; }

    double requestTimeoutSeconds() const { return settings().requestTimeoutSeconds; }
    void setRequestTimeoutSeconds(double seconds);
    // Whole minutes, truncated toward zero; beyond the 64-bit range they stay at the nearer end, and a
    // NaN has none.
    static std::optional<std::int64_t> wholeMinutes(double seconds);
    // "(10 min)".
    std::string minutesText() const;

    std::int64_t maxOutputTokens() const { return settings().maxOutputTokens; }
    void setMaxOutputTokens(std::int64_t tokens);

    PromptProfile promptProfile() const { return settings().promptProfile; }
    void setPromptProfile(PromptProfile profile);
    bool showsUnrestrictedBlock() const { return promptProfile() == PromptProfile::unrestricted; }
};

} // namespace kl
