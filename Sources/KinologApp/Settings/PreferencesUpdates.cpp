/*
 * Connects the automatic-check switch and the check button to their model. User actions call the
 * model, whose changed() signal runs refresh() to update both controls. Each time the tab is
 * shown, appear() fetches the updater's flag again.
 */
#include "KinologApp/Settings/PreferencesUpdates.h"

#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>

namespace kl {

using ViewStyle::qs;

UpdatesPrefs::UpdatesPrefs(UpdaterViewModel& updater, QWidget* parent)
    : PreferencesTab(parent), model_(new UpdatesPrefsModel(updater, this)),
      toggle_(new QCheckBox(qs(UpdatesText::toggle), this)),
      checkNow_(new QPushButton(qs(UpdatesText::checkNow), this)) {
    PreferencesForm* f = form();
    f->addSection();

    toggle_->setObjectName(QStringLiteral("autoCheck"));
    f->addRow(toggle_);
    // toggled is also sent when code changes the switch, which is why refresh() blocks signals
    // around setChecked().
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) { model_->setAutoCheck(on); });

    caption_ = f->addCaption(UpdatesText::caption);

    auto* buttonRow = new QWidget(this);
    auto* buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    checkNow_->setObjectName(QStringLiteral("checkNow"));
    checkNow_->setParent(buttonRow);
    checkNow_->setDefault(true);
    buttonLayout->addWidget(checkNow_);
    buttonLayout->addStretch(1);
    f->addRow(buttonRow);
    connect(checkNow_, &QPushButton::clicked, this, [this] { model_->checkNow(); });

    connect(model_, &UpdatesPrefsModel::changed, this, &UpdatesPrefs::refresh);
    // Sets the first state by hand, as the model has sent no signal yet.
    refresh();
}

void UpdatesPrefs::showEvent(QShowEvent* event) {
    PreferencesTab::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; they do not reload the flag.
    if (!event->spontaneous()) {
        model_->appear();
    }
}

void UpdatesPrefs::refresh() {
    {
        const QSignalBlocker blocker(toggle_);
        toggle_->setChecked(model_->autoCheck());
    }
    toggle_->setEnabled(model_->autoCheckAvailable());
    checkNow_->setEnabled(model_->canCheckForUpdates());
}

} // namespace kl
