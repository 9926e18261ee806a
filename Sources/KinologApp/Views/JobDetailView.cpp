/*
 * Builds the header, the tab picker and a stack of five pages once, then refills them from the
 * stored copy of the job. A new job goes through refresh, which updates header, frames and content
 * in turn, while a tab change redoes only the content. JobDetailRules picks the page on top and
 * supplies many of the texts. The frames strip and the rows of the Source page are the parts made
 * and deleted later on. The one-second timer runs only during the calling stage, and the other
 * content states stop it.
 */
#include "KinologApp/Views/JobDetailView.h"

#include "KLDescription/MarkdownRenderer.h"
#include "KLDescription/SourceTabFormatter.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/FramesStripView.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <utility>

namespace kl {
namespace {

using ViewStyle::qs;
using ViewStyle::TextStyle;

constexpr int defaultPadding = 12;

// The colour is worked out from the application's palette, so that setting it again works from the
// same base.
void setTextColor(QWidget* widget, ColorRole role) {
    // Starts from the widget's own palette, so that only the text colour changes and its other
    // roles stay as they are.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, ViewStyle::color(role, QApplication::palette(widget)));
    widget->setPalette(palette);
}

// Labels show file names, model answers and errors: never read as rich text.
QLabel* makeLabel(const QString& text, QWidget* parent, const QFont& font, bool selectable = false) {
    auto* label = new QLabel(parent);
    // The format is set before the text; with Qt's default, a text that looks like HTML would be
    // drawn as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(true);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return label;
}

// A page that scrolls vertically, its indicator always shown.
QScrollArea* makeScrollPage(QWidget* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidget(content);
    // The content follows the width of the viewport. Without this, wrapped labels would not adapt
    // to the pane, and with the horizontal bar off their ends could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

// One row of the Source tab: the label in bold in a column 130 points wide, then the value.
QWidget* labelValue(const QString& label, const QString& value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignTop);
    QFont bold = ViewStyle::font(TextStyle::body);
    bold.setBold(true);
    auto* name = makeLabel(label, row, bold);
    name->setObjectName(QStringLiteral("sourceLabel"));
    name->setFixedWidth(130);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The value can be selected with the mouse, the label cannot.
    auto* shown = makeLabel(value, row, ViewStyle::font(TextStyle::body), true);
    shown->setObjectName(QStringLiteral("sourceValue"));
    shown->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(shown, 1, Qt::AlignTop);
    return row;
}

} // namespace

// The order matters here: layout_ is ready before the body adds to it, content_ exists before the
// pages that take it as parent, and refresh comes last because it uses the widgets made above it.
// Most of the widget pointers have no initial value, so nothing may read them before they are
// assigned.
JobDetailView::JobDetailView(const Job& job, FileRevealer revealer, Clock clock, QWidget* parent)
    : QWidget(parent), job_(job), revealer_(std::move(revealer)), clock_(std::move(clock)),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("jobDetail"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // Header and divider take places 0 and 1 of the layout. refreshFrames counts on this when it
    // inserts the strip at 2, so a widget added above them means changing its numbers too.
    layout_->addWidget(makeHeader());
    layout_->addWidget(makeDivider(this));

    tabPicker_ = new SegmentedControl(qs(JobDetailRules::tabPickerLabel), ViewStyle::rawValueTitles<DetailTab>(), this);
    tabPicker_->setObjectName(QStringLiteral("tabPicker"));
    // The index of the segment is used as a position in the cases of DetailTab, whose titles also
    // label the segments. setSelectedTab goes the other way by casting the enum to an index, so
    // the enumerators and the list of cases must keep the same order.
    connect(tabPicker_, &SegmentedControl::choiceMade, this,
            [this](int index) { setSelectedTab(allCases<DetailTab>().at(static_cast<std::size_t>(index))); });
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    pickerRow->addWidget(tabPicker_);
    pickerRow->addStretch(1);
    layout_->addLayout(pickerRow);

    content_ = new QStackedWidget(this);
    markdown_ = makeTextPage();
    markdown_->setObjectName(QStringLiteral("markdownText"));
    json_ = makeTextPage();
    json_->setObjectName(QStringLiteral("jsonText"));
    // Made without a parent; the scroll area takes ownership when it receives the widget in
    // makeScrollPage.
    sourceRows_ = new QWidget;
    sourceRows_->setObjectName(QStringLiteral("sourceRows"));
    auto* rowsLayout = new QVBoxLayout(sourceRows_);
    rowsLayout->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    rowsLayout->setSpacing(12);
    rowsLayout->setAlignment(Qt::AlignTop);
    sourcePage_ = makeScrollPage(sourceRows_, content_);
    content_->addWidget(markdown_);
    content_->addWidget(json_);
    content_->addWidget(sourcePage_);
    content_->addWidget(makeErrorPage());
    content_->addWidget(makeProgressPage());
    // The stack alone has a stretch factor, so spare height goes to the content and not to the
    // header or the picker.
    layout_->addWidget(content_, 1);

    // Only the interval is set here. refreshProgressPage starts the timer once a job is in its
    // calling stage.
    elapsedTimer_.setInterval(1000);
    connect(&elapsedTimer_, &QTimer::timeout, this, &JobDetailView::updateElapsed);
    refresh();
}

// Creates the header's widgets without job data; refreshHeader fills them and decides which of
// them are visible.
QWidget* JobDetailView::makeHeader() {
    auto* header = new QWidget(this);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    column->setSpacing(6);

    auto* titleRow = new QHBoxLayout;
    fileName_ = new ElidedLabel(header);
    fileName_->setObjectName(QStringLiteral("fileName"));
    QFont title = ViewStyle::font(TextStyle::title2);
    title.setBold(true);
    fileName_->setFont(title);
    revealButton_ = new QPushButton(qs(JobDetailRules::showInFileManagerTitle), header);
    revealButton_->setObjectName(QStringLiteral("showInFileManager"));
    // Reads job_ at the time of the click, so after setJob the button reveals the new job's video.
    // With an empty revealer the click does nothing.
    connect(revealButton_, &QPushButton::clicked, this, [this] {
        if (revealer_) {
            revealer_(job_.sourceURL);
        }
    });
    titleRow->addWidget(fileName_, 1);
    titleRow->addWidget(revealButton_);
    column->addLayout(titleRow);

    subtitle_ = new ElidedLabel(header);
    subtitle_->setObjectName(QStringLiteral("engineSubtitle"));
    subtitle_->setFont(ViewStyle::font(TextStyle::caption, true));
    subtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(subtitle_, ColorRole::secondary);
    column->addWidget(subtitle_);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusSymbol_ = new SymbolView(16, header);
    statusSymbol_->setObjectName(QStringLiteral("statusSymbol"));
    statusText_ = new QLabel(header);
    statusText_->setTextFormat(Qt::PlainText);
    statusText_->setObjectName(QStringLiteral("statusText"));
    headerBar_ = new FractionBar(200, header);
    headerBar_->setObjectName(QStringLiteral("headerBar"));
    headerSpinner_ = new BusySpinner(16, header);
    headerSpinner_->setObjectName(QStringLiteral("headerSpinner"));
    headerError_ = new QLabel(header);
    headerError_->setObjectName(QStringLiteral("headerError"));
    headerError_->setTextFormat(Qt::PlainText);
    headerError_->setWordWrap(true);
    // Room for two lines of the label's font: at a line spacing of 17 pixels the limit is 34. A
    // longer error is cut off here instead of pushing the rest of the pane down.
    headerError_->setMaximumHeight(2 * headerError_->fontMetrics().lineSpacing());
    setTextColor(headerError_, ColorRole::red);
    auto* badge = new QHBoxLayout;
    badge->setSpacing(4);
    badge->addWidget(statusSymbol_);
    badge->addWidget(statusText_);
    statusRow->addLayout(badge);
    statusRow->addWidget(headerBar_);
    statusRow->addWidget(headerSpinner_);
    statusRow->addWidget(headerError_, 1);
    statusRow->addStretch(0);
    column->addLayout(statusRow);
    return header;
}

// Shared by the Markdown and JSON pages. It needs content_ to exist already, as the parent of the
// new editor.
QPlainTextEdit* JobDetailView::makeTextPage() {
    auto* text = new QPlainTextEdit(content_);
    text->setReadOnly(true);
    text->setAcceptDrops(false);
    text->setFont(ViewStyle::font(TextStyle::body, true));
    text->setFrameShape(QFrame::NoFrame);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The padding belongs to the document and not to a layout around the editor, so the scroll bar
    // stays at the edge of the pane while the text keeps its distance.
    text->document()->setDocumentMargin(defaultPadding);
    return text;
}

// Builds the page for a failed or cancelled job with empty texts, which refreshContent fills in.
// The column has no parent until makeScrollPage hands it to the scroll area.
QWidget* JobDetailView::makeErrorPage() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignTop);

    auto* errorRow = new QHBoxLayout;
    errorRow->setSpacing(12);
    auto* symbol = new SymbolView(24, column);
    symbol->setSymbol("exclamationmark.triangle", ColorRole::orange);
    errorText_ = makeLabel(QString(), column, ViewStyle::font(TextStyle::body), true);
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorRow->addWidget(symbol, 0, Qt::AlignTop);
    errorRow->addWidget(errorText_, 1, Qt::AlignTop);
    layout->addLayout(errorRow);

    // Divider, title, caption and panel share this one parent, so a single setVisible call hides
    // or shows the whole section.
    rawSection_ = new QWidget(column);
    rawSection_->setObjectName(QStringLiteral("rawResponseSection"));
    auto* raw = new QVBoxLayout(rawSection_);
    raw->setContentsMargins(0, 0, 0, 0);
    raw->setSpacing(16);
    raw->addWidget(makeDivider(rawSection_));
    raw->addWidget(makeLabel(qs(JobDetailRules::rawResponseTitle), rawSection_, ViewStyle::font(TextStyle::headline)));
    auto* caption = makeLabel(qs(JobDetailRules::rawResponseCaption), rawSection_, ViewStyle::font(TextStyle::caption));
    setTextColor(caption, ColorRole::secondary);
    raw->addWidget(caption);
    auto* panel = new RoundedPanel(6, rawSection_);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(8, 8, 8, 8);
    rawText_ = makeLabel(QString(), panel, ViewStyle::font(TextStyle::body, true), true);
    rawText_->setObjectName(QStringLiteral("rawResponse"));
    panelLayout->addWidget(rawText_);
    raw->addWidget(panel);
    layout->addWidget(rawSection_);

    errorPage_ = makeScrollPage(column, content_);
    errorPage_->setObjectName(QStringLiteral("errorView"));
    return errorPage_;
}

// Holds both a spinner and a bar, of which refreshProgressPage shows one at a time.
QWidget* JobDetailView::makeProgressPage() {
    progressPage_ = new QWidget(content_);
    progressPage_->setObjectName(QStringLiteral("progressView"));
    auto* layout = new QVBoxLayout(progressPage_);
    layout->setSpacing(12);
    // This stretch and the equal one at the end keep the group in the vertical middle of the page.
    layout->addStretch(1);
    progressSpinner_ = new BusySpinner(32, progressPage_);
    progressSpinner_->setObjectName(QStringLiteral("progressSpinner"));
    progressBar_ = new FractionBar(320, progressPage_);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setMinimumWidth(320);
    stageText_ = new QLabel(progressPage_);
    stageText_->setObjectName(QStringLiteral("stageText"));
    stageText_->setTextFormat(Qt::PlainText);
    stageText_->setAlignment(Qt::AlignHCenter);
    setTextColor(stageText_, ColorRole::secondary);
    layout->addWidget(progressSpinner_, 0, Qt::AlignHCenter);
    layout->addWidget(progressBar_, 0, Qt::AlignHCenter);
    layout->addWidget(stageText_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return progressPage_;
}

// An equal copy returns early and leaves the widgets alone. For any other, job_ is replaced before
// refresh, since the refresh methods read the member and not the argument.
void JobDetailView::setJob(const Job& job) {
    if (job == job_) {
        return;
    }
    job_ = job;
    refresh();
}

// Serves both a click on the picker and a call from outside, which is why it also moves the
// picker. The tab is remembered even while the job has no result, and takes effect once
// refreshContent has pages to show.
void JobDetailView::setSelectedTab(DetailTab tab) {
    selectedTab_ = tab;
    tabPicker_->setCurrentIndex(static_cast<int>(tab));
    refreshContent();
}

void JobDetailView::refresh() {
    refreshHeader();
    refreshFrames();
    refreshContent();
}

void JobDetailView::refreshHeader() {
    fileName_->setFullText(QString::fromStdString(job_.sourceURL.filename().string()));
    const auto subtitle = JobDetailRules::engineSubtitle(job_);
    subtitle_->setFullText(qs(subtitle.value_or(std::string())));
    // Without an engine the line is hidden altogether, so it leaves no empty row in the header.
    subtitle_->setVisible(subtitle.has_value());

    const StatusPresentation status = statusPresentation(job_.status);
    const ColorRole color = JobDetailRules::statusBadgeColor(job_.status);
    statusSymbol_->setSymbol(status.symbol, color);
    statusText_->setText(qs(status.label));
    setTextColor(statusText_, color);

    const JobDetailRules::HeaderProgress progress = JobDetailRules::headerProgress(job_.status);
    headerBar_->setVisible(progress == JobDetailRules::HeaderProgress::bar);
    // Set even while the bar is hidden, so that it has the current value whenever it appears.
    headerBar_->setFraction(job_.progress);
    headerSpinner_->setVisible(progress == JobDetailRules::HeaderProgress::spinner);

    const auto error = JobDetailRules::headerError(job_);
    headerError_->setText(qs(error.value_or(std::string())));
    headerError_->setVisible(error.has_value());
}

// Keeps the strip and its divider as a pair: both exist while the job has frames, and both
// pointers are null otherwise.
void JobDetailView::refreshFrames() {
    const bool shows = job_.frames && !job_.frames->empty();
    if (!shows) {
        // Deleting a child widget also takes it out of the layout. The pointers are cleared
        // afterwards so that the next job with frames builds a new pair; on a first call without
        // frames they are null, and deleting null does nothing.
        delete framesStrip_;
        delete framesDivider_;
        framesStrip_ = nullptr;
        framesDivider_ = nullptr;
        return;
    }
    if (framesStrip_ != nullptr) {
        // A strip already in place is reused and only gets the new frames.
        framesStrip_->setFrames(*job_.frames);
        return;
    }
    // Under the header and its divider.
    framesStrip_ = new FramesStripView(*job_.frames, this);
    framesStrip_->setObjectName(QStringLiteral("framesStrip"));
    framesDivider_ = makeDivider(this);
    // Before the insertion the layout holds header 0, divider 1, picker row 2 and content 3.
    // Afterwards the strip is at 2 and its divider at 3, with the picker row moved to 4 and the
    // content to 5.
    layout_->insertWidget(2, framesStrip_);
    layout_->insertWidget(3, framesDivider_);
}

void JobDetailView::refreshContent() {
    switch (JobDetailRules::content(job_)) {
    case JobDetailRules::Content::tabs:
        elapsedTimer_.stop();
        // Fills all three result pages, whichever tab is chosen, so a later change of tab only has
        // to switch the stack.
        refreshResultPages();
        switch (selectedTab_) {
        case DetailTab::markdown:
            content_->setCurrentWidget(markdown_);
            break;
        case DetailTab::json:
            content_->setCurrentWidget(json_);
            break;
        case DetailTab::raw:
            content_->setCurrentWidget(sourcePage_);
            break;
        }
        break;
    case JobDetailRules::Content::errorView: {
        elapsedTimer_.stop();
        errorText_->setText(qs(JobDetailRules::errorViewText(job_)));
        const auto raw = JobDetailRules::rawResponseSection(job_);
        rawText_->setText(qs(raw.value_or(std::string())));
        // Hides the section when there is no raw answer, or an empty one, so its title and caption
        // never stand over an empty panel.
        rawSection_->setVisible(raw.has_value());
        content_->setCurrentWidget(errorPage_);
        break;
    }
    case JobDetailRules::Content::progressView:
        // The timer is not stopped beforehand as in the other branches, because this call decides
        // whether it runs.
        refreshProgressPage();
        content_->setCurrentWidget(progressPage_);
        break;
    }
}

// Called only for the tabs content, which requires a result, so job_.result may be dereferenced
// below. For the same reason the first call cannot match the still empty shownResult_, and the
// pages get filled.
void JobDetailView::refreshResultPages() {
    // The texts are made again only when the description or the video they name changed.
    if (shownResult_ == job_.result && shownResultSource_ == job_.sourceURL) {
        return;
    }
    shownResult_ = job_.result;
    shownResultSource_ = job_.sourceURL;
    const DescriptionResult& result = *job_.result;
    markdown_->setPlainText(qs(MarkdownRenderer::render(result)));
    json_->setPlainText(qs(JobDetailRules::prettyJSON(result)));

    // The constructor gave sourceRows_ a QVBoxLayout, which is what makes this cast valid.
    auto* rows = static_cast<QVBoxLayout*>(sourceRows_->layout());
    // takeAt removes an item from the layout but deletes neither the item nor its widget, so both
    // are deleted here. It returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const SourceTabFormatter::Row& row : SourceTabFormatter::rows(result, job_.sourceURL)) {
        rows->addWidget(labelValue(qs(row.label), qs(row.value), sourceRows_));
    }
}

// The calling stage shows the spinner and the elapsed time; the other stages show the bar and
// their fixed text.
void JobDetailView::refreshProgressPage() {
    const bool calling = job_.status == JobStatus::calling;
    progressSpinner_->setVisible(calling);
    progressBar_->setVisible(!calling);
    progressBar_->setFraction(job_.progress);
    if (calling) {
        // The clock starts when the line first shows and ticks once a second from then on.
        if (!elapsedTimer_.isActive()) {
            // Starting a running timer would begin its second anew, so frequent job updates could
            // keep putting off the tick.
            elapsedTimer_.start();
        }
        // Writes the line at once; the first tick comes only a second later.
        updateElapsed();
    } else {
        // Stopped before the text is set, since a later tick would replace it with the calling
        // line.
        elapsedTimer_.stop();
        stageText_->setText(qs(JobDetailRules::stageText(job_.status)));
    }
}

// Counts from the creation of the job, not from the start of the calling stage, so time spent in
// the queue and on extracting is included. The clock must hold a function, as calling an empty
// std::function throws.
void JobDetailView::updateElapsed() { stageText_->setText(qs(JobDetailRules::elapsedLine(job_.createdAt, clock_()))); }

} // namespace kl
