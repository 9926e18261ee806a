#pragma once

#include "KLCore/Date.h"
#include "KLCore/Models/Job.h"
#include "KinologApp/Views/FileManagerReveal.h"
#include "KinologApp/Views/JobDetailRules.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kl {

class BusySpinner;
class ElidedLabel;
class FractionBar;
class FramesStripView;
class RoundedPanel;
class SegmentedControl;
class SymbolView;

// The detail pane of the queue: one job's file name, engine, status, frames and either its
// description (as Markdown, JSON or a table of source facts), its error, or its progress. It shows
// the copy of the job it was last given and changes nothing outside itself; "Show in File Manager"
// hands the video to the revealer.
class JobDetailView final : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<Date()>;

    JobDetailView(const Job& job, FileRevealer revealer, Clock clock = &Date::now, QWidget* parent = nullptr);

    // Shows another copy of a job (the same one changed, or another one); the chosen tab stays.
    void setJob(const Job& job);
    const Job& job() const { return job_; }

    DetailTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(DetailTab tab);

    FramesStripView* framesStrip() const { return framesStrip_; }
    JobDetailRules::Content shownContent() const { return JobDetailRules::content(job_); }

private:
    QWidget* makeHeader();
    QWidget* makeErrorPage();
    QWidget* makeProgressPage();
    QPlainTextEdit* makeTextPage();
    void refresh();
    void refreshHeader();
    void refreshFrames();
    void refreshContent();
    void refreshResultPages();
    void refreshProgressPage();
    void updateElapsed();

    Job job_;
    FileRevealer revealer_;
    Clock clock_;
    DetailTab selectedTab_ = DetailTab::markdown;
    std::optional<DescriptionResult> shownResult_;
    std::optional<std::filesystem::path> shownResultSource_;
    QTimer elapsedTimer_;

    QVBoxLayout* layout_;
    ElidedLabel* fileName_;
    QPushButton* revealButton_;
    ElidedLabel* subtitle_;
    SymbolView* statusSymbol_;
    QLabel* statusText_;
    FractionBar* headerBar_;
    BusySpinner* headerSpinner_;
    QLabel* headerError_;
    FramesStripView* framesStrip_ = nullptr;
    QFrame* framesDivider_ = nullptr;
    SegmentedControl* tabPicker_;
    QStackedWidget* content_;
    QPlainTextEdit* markdown_;
    QPlainTextEdit* json_;
    QWidget* sourcePage_;
    QWidget* sourceRows_;
    QWidget* errorPage_;
    QLabel* errorText_;
    QWidget* rawSection_;
    QLabel* rawText_;
    QWidget* progressPage_;
    BusySpinner* progressSpinner_;
    FractionBar* progressBar_;
    QLabel* stageText_;
};

} // namespace kl
