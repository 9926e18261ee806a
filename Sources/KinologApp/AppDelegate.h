#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QMessageBox;
class QString;
class QWidget;

namespace kl {

// The program's answers to the desktop: files handed over on the command line or by a later launch,
// and the question before quitting. The main window installs the two hooks once the application
// state has started up.
class AppDelegate {
public:
    using OpenURLs = std::function<void(const std::vector<std::filesystem::path>& urls)>;
    using ActiveJobCount = std::function<std::int64_t()>;

    // Replaces both hooks, then hands over the files kept so far.
    void installHooks(OpenURLs onOpenURLs, ActiveJobCount activeJobCount);

    // Files handed over before the hooks are installed are kept, in order, until they are.
    void openURLs(std::vector<std::filesystem::path> urls);
    bool keepsURLs() const { return !keptURLs_.empty(); }

    // True when the program may quit now: at once when no job is extracting, calling or writing,
    // otherwise only when the user confirms in a modal alert.
    bool shouldTerminate(QWidget* parent) const;

    // "1 job is still processing." or "<n> jobs are still processing."
    static QString quitMessage(std::int64_t activeJobs);
    // The alert that asks before quitting: "Cancel" (the default) and "Quit".
    static std::unique_ptr<QMessageBox> makeQuitAlert(std::int64_t activeJobs, QWidget* parent);
    // The text of the button in the quit alert that confirms.
    static QString quitButtonText();

private:
    OpenURLs onOpenURLs_;
    ActiveJobCount activeJobCount_;
    std::vector<std::filesystem::path> keptURLs_;
};

} // namespace kl
