#pragma once

#include "KinologApp/Settings/PreferencesTab.h"
#include "KinologApp/Settings/PreferencesUpdatesModel.h"

class QCheckBox;
class QPushButton;

namespace kl {

class UpdaterViewModel;

// The "Updates" tab: the automatic-check switch, a caption and "Check Now…". Its footer stays empty.
class UpdatesPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    explicit UpdatesPrefs(UpdaterViewModel& updater, QWidget* parent = nullptr);

    UpdatesPrefsModel& model() { return *model_; }
    QCheckBox* toggle() const { return toggle_; }
    QLabel* caption() const { return caption_; }
    QPushButton* checkNowButton() const { return checkNow_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    UpdatesPrefsModel* model_;
    QCheckBox* toggle_;
    QLabel* caption_;
    QPushButton* checkNow_;
};

} // namespace kl
