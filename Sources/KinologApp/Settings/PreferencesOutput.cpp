/*
 * Builds the rows of the Output tab and keeps them in step with its model. A user's action goes
 * from a widget's signal to a model setter, and refresh() copies the model's values back into the
 * widgets. The pickers work by position: item i stands for case i of allCases, so filling,
 * selecting and reading back must all use that order.
 */
#include "KinologApp/Settings/PreferencesOutput.h"

#include "KinologApp/Views/ViewStyle.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kl {
namespace {

using ViewStyle::qs;

// Selects the item at the position the value has in allCases. A value not found there leaves the
// selection as it was.
template <class E>
void selectCase(QComboBox* picker, E value) {
    const auto cases = allCases<E>();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i] == value) {
            // Keeps the picker silent while it is set from code, so that no listener takes this
            // for a choice by the user.
            const QSignalBlocker blocker(picker);
            picker->setCurrentIndex(static_cast<int>(i));
        }
    }
}

template <class E>
E caseAt(int index) {
    // With no item selected Qt reports -1, which turns into a huge size_t here. The range check in
    // at() rejects it instead of reading outside the cases.
    return allCases<E>().at(static_cast<std::size_t>(index));
}

} // namespace

// The base class is built first and receives the new model, so tabModel() is ready when model_ is
// bound. The cast holds because that model is the OutputPrefsModel created here. The labels and
// the block missing from this list get their values in the body, before refresh() uses them.
OutputPrefs::OutputPrefs(AppState& appState, QWidget* parent)
    : EditingPreferencesTab(new OutputPrefsModel(appState), parent), model_(static_cast<OutputPrefsModel&>(tabModel())),
      format_(new QComboBox(this)), conflict_(new QComboBox(this)),
      concurrency_(new Stepper(OutputPrefsModel::minConcurrentJobs, OutputPrefsModel::maxConcurrentJobsLimit, this)),
      timeout_(new NumberField(NumberField::Kind::decimal, 80, this)),
      tokens_(new NumberField(NumberField::Kind::integer, 100, this)), profile_(new QComboBox(this)),
      warning_(new WarningLabel(this)) {
    PreferencesForm* f = form();
    f->addSection();

    format_->setObjectName(QStringLiteral("format"));
    for (const OutputFormat format : allCases<OutputFormat>()) {
        format_->addItem(qs(OutputPrefsModel::formatLabel(format)));
    }
    f->addLabeledRow("Format", format_);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so refresh()
    // cannot write a value back through this connection.
    connect(format_, &QComboBox::activated, this, [this](int index) { model_.setFormat(caseAt<OutputFormat>(index)); });

    conflict_->setObjectName(QStringLiteral("conflictPolicy"));
    // These titles must come in the order of allCases, because caseAt below turns the chosen
    // position back into a policy.
    for (const QString& title : ViewStyle::rawValueTitles<ConflictPolicy>()) {
        conflict_->addItem(title);
    }
    f->addLabeledRow("On conflict", conflict_);
    connect(conflict_, &QComboBox::activated, this,
            [this](int index) { model_.setConflictPolicy(caseAt<ConflictPolicy>(index)); });

    concurrency_->setObjectName(QStringLiteral("maxConcurrentJobs"));
    f->addRow(concurrency_);
    // The stepper reports only a direction. The model works out the new number and refresh()
    // displays it.
    connect(concurrency_, &Stepper::stepped, this, [this](int direction) { model_.stepMaxConcurrentJobs(direction); });
    concurrencyCaption_ = f->addCaption(OutputText::concurrencyCaption);

    auto* timeoutRow = new QWidget(this);
    auto* timeoutLayout = new QHBoxLayout(timeoutRow);
    timeoutLayout->setContentsMargins(0, 0, 0, 0);
    timeoutLayout->addWidget(makePlainLabel("Request timeout (s)", timeoutRow));
    timeoutLayout->addStretch(1);
    timeout_->setObjectName(QStringLiteral("requestTimeoutSeconds"));
    timeout_->setAccessibleName(QStringLiteral("Request timeout in seconds"));
    timeout_->setParent(timeoutRow);
    timeoutLayout->addWidget(timeout_);
    minutes_ = makePlainLabel({}, timeoutRow);
    minutes_->setObjectName(QStringLiteral("timeoutMinutes"));
    // A copy of the palette is changed and set back, so only this label turns to the secondary
    // colour. WindowText is the role a QLabel draws its text in.
    QPalette secondary = minutes_->palette();
    secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, secondary));
    minutes_->setPalette(secondary);
    timeoutLayout->addWidget(minutes_);
    f->addRow(timeoutRow);
    connect(timeout_, &NumberField::doubleEdited, this,
            [this](double seconds) { model_.setRequestTimeoutSeconds(seconds); });
    f->addCaption(OutputText::timeoutCaption);

    tokens_->setObjectName(QStringLiteral("maxOutputTokens"));
    tokens_->setAccessibleName(QStringLiteral("Max output tokens"));
    f->addLabeledRow("Max output tokens", tokens_);
    connect(tokens_, &NumberField::integerEdited, this,
            [this](std::int64_t tokens) { model_.setMaxOutputTokens(tokens); });
    f->addCaption(OutputText::tokensCaption);

    f->addSection();
    profile_->setObjectName(QStringLiteral("promptProfile"));
    for (const PromptProfile profile : allCases<PromptProfile>()) {
        profile_->addItem(qs(displayName(profile)));
    }
    f->addLabeledRow("Prompt profile", profile_);
    connect(profile_, &QComboBox::activated, this,
            [this](int index) { model_.setPromptProfile(caseAt<PromptProfile>(index)); });
    // Takes turns with the block below: refresh() shows one of the two and hides the other.
    standardCaption_ = f->addCaption(OutputText::standardCaption);

    // The caption, the warning and the note on minors share one parent widget, so a single
    // setVisible call shows or hides all three.
    unrestrictedBlock_ = new QWidget(this);
    unrestrictedBlock_->setObjectName(QStringLiteral("unrestrictedBlock"));
    auto* block = new QVBoxLayout(unrestrictedBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    block->addWidget(makeCaption(OutputText::unrestrictedCaption, unrestrictedBlock_));
    warning_->setParent(unrestrictedBlock_);
    warning_->setWarning(std::string(OutputText::unrestrictedWarning));
    block->addWidget(warning_);
    block->addWidget(makeCaption(OutputText::minorsCaption, unrestrictedBlock_));
    f->addRow(unrestrictedBlock_);

    // Must stay last, because refresh() uses labels and the block that are created in this body.
    // The class is final, so the virtual call runs the version below even during construction.
    refresh();
}

void OutputPrefs::refresh() {
    EditingPreferencesTab::refresh();
    selectCase(format_, model_.format());
    selectCase(conflict_, model_.conflictPolicy());
    concurrency_->display(qs(model_.maxConcurrentJobsText()), model_.maxConcurrentJobs());
    concurrencyCaption_->setVisible(model_.showsConcurrencyCaption());
    timeout_->showDouble(model_.requestTimeoutSeconds());
    minutes_->setText(qs(model_.minutesText()));
    tokens_->showInteger(model_.maxOutputTokens());
    selectCase(profile_, model_.promptProfile());
    // Read once so that the caption and the block cannot both be visible or both be hidden.
    const bool unrestricted = model_.showsUnrestrictedBlock();
    standardCaption_->setVisible(!unrestricted);
    unrestrictedBlock_->setVisible(unrestricted);
}

} // namespace kl
