#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QAbstractButton;
class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kl {

class PreferencesTabModel;

// A grouped form: sections with rounded backgrounds, one under the other, each holding rows. The
// form scrolls when the window is too low for it.
class PreferencesForm final : public QScrollArea {
    Q_OBJECT

public:
    explicit PreferencesForm(QWidget* parent = nullptr);

    // Starts a new section, with a heading when one is given; rows are added to the newest section.
    QWidget* addSection(std::optional<std::string_view> title = std::nullopt);
    // Adds a row and returns it. A row spans the section's width.
    QWidget* addRow(QWidget* row);
    // A row with a text on the left and the control on the right.
    QWidget* addLabeledRow(std::string_view label, QWidget* control);
    // A caption row: wrapped secondary text in the caption font.
    QLabel* addCaption(std::string_view text);

    QWidget* body() const { return body_; }

private:
    QWidget* body_;
    QVBoxLayout* sections_;
    QVBoxLayout* currentRows_ = nullptr;
};

// The frame every settings tab draws in: its form above a divider and the footer bar, whose
// controls sit at its right end.
class PreferencesTab : public QWidget {
    Q_OBJECT

public:
    explicit PreferencesTab(QWidget* parent = nullptr);

    PreferencesForm* form() const { return form_; }
    QHBoxLayout* footer() const { return footer_; }

    // The shown tab's Save (Ctrl+S); nothing for a tab without one.
    virtual void saveShownTab() {}

private:
    PreferencesForm* form_;
    QHBoxLayout* footer_;
};

// A tab that follows the edit-and-save rule: "Saved" and "Save" in the footer, the model's appear
// step each time the tab comes on screen, and a redraw after every change of the model.
class EditingPreferencesTab : public PreferencesTab {
    Q_OBJECT

public:
    // Takes the model over; it lives as long as the tab.
    EditingPreferencesTab(PreferencesTabModel* model, QWidget* parent = nullptr);

    PreferencesTabModel& tabModel() const { return model_; }

    QLabel* savedLabel() const { return savedLabel_; }
    QPushButton* saveButton() const { return saveButton_; }

    void saveShownTab() override;

protected:
    // Draws the model's current state; called after every change and after a change of locale.
    // Subclasses call the base first.
    virtual void refresh();
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    PreferencesTabModel& model_;
    QLabel* savedLabel_;
    QPushButton* saveButton_;
};

// A caption: wrapped plain text in the caption font and the secondary colour.
QLabel* makeCaption(std::string_view text, QWidget* parent);
// A plain text label (never read as rich text).
QLabel* makePlainLabel(std::string_view text, QWidget* parent);

// An orange warning with the triangle symbol before it; wraps. Empty text hides it.
class WarningLabel final : public QWidget {
    Q_OBJECT

public:
    explicit WarningLabel(QWidget* parent = nullptr);
    void setWarning(const std::optional<std::string>& text);
    QString text() const;

private:
    QLabel* text_;
};

// A link in the caption font; activating it opens the address in the user's web browser.
class LinkLabel final : public QLabel {
    Q_OBJECT

public:
    explicit LinkLabel(QWidget* parent = nullptr);
    void setLink(std::string_view text, std::string_view url);
    const QString& url() const { return url_; }
    const QString& linkText() const { return linkText_; }

    // How links are opened; replaced in tests.
    static std::function<void(const QString& url)>& opener();

private:
    QString url_;
    QString linkText_;
};

// A value with a label and two step buttons. Filling it never changes the value, so a value read
// from the settings outside the range shows as it is until the user steps; the model keeps steps
// inside the range.
class Stepper final : public QWidget {
    Q_OBJECT

public:
    Stepper(std::int64_t lower, std::int64_t upper, QWidget* parent = nullptr);

    // The label text (it includes the value) and the value that decides which buttons are enabled.
    void display(const QString& label, std::int64_t value);
    QString text() const;
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

Q_SIGNALS:
    void stepped(int direction);

private:
    std::int64_t lower_;
    std::int64_t upper_;
    QLabel* label_;
    QToolButton* down_;
    QToolButton* up_;
};

// A number field in the user's locale (the widget's locale, which follows the user's). Typing a number
// that reads in the locale reports it at once; other text reports nothing. The field is refilled from
// the stored value unless the user is typing the same number, and again when the locale changes.
class NumberField final : public QLineEdit {
    Q_OBJECT

public:
    enum class Kind { decimal, integer };

    NumberField(Kind kind, int width, QWidget* parent = nullptr);

    void showDouble(double value);
    void showInteger(std::int64_t value);

    // The text of a value in the field's locale.
    static QString formatted(double value, const QLocale& locale);
    static QString formatted(std::int64_t value, const QLocale& locale);

Q_SIGNALS:
    void doubleEdited(double value);
    void integerEdited(std::int64_t value);

protected:
    void changeEvent(QEvent* event) override;

private:
    void edited(const QString& text);
    void showStored();

    Kind kind_;
    std::optional<double> shownDouble_;
    std::optional<std::int64_t> shownInteger_;
};

} // namespace kl
