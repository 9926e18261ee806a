// The library of the built program: two clips described with the mock provider, their folder chosen
// through the program's own folder dialog on a virtual X display, searched and exported. Driven by
// synthetic clicks and key presses, read back through its files, OCR of the display and the pixels of
// the thumbnails.

#include "VirtualDisplay.h"

#include "KLCore/Json.h"
#include "KLPersistence/UIState.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QTest>

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

#include <sys/stat.h>

namespace kl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A word OCR found, with its box in the display's pixels.
struct Word {
    std::string text;
    QRect box;
};

// One look at the display: the screenshot, the words OCR read in it and those words as one line.
struct Screen {
    QImage image;
    std::vector<Word> words;
    std::string text;

    const Word* find(const std::string& prefix) const {
        for (const Word& word : words) {
            if (word.text.starts_with(prefix)) {
                return &word;
            }
        }
        return nullptr;
    }

    // The number in the counts line ("60 clips · …"), when it is shown.
    std::optional<int> clips() const {
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string& count = words[i - 1].text;
            if (words[i].text.starts_with("clip") && !count.empty() &&
                std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return std::stoi(count);
            }
        }
        return std::nullopt;
    }
};

// How OCR reads a screenshot: a grey copy scaled up, with the grey of secondary text darkened (the
// counts line is small grey text that it misses otherwise), in one of tesseract's page layouts. A look
// that does not find its text tries the other reading next.
struct Reading {
    double scale;
    const char* levels;
    const char* pageLayout;
};
constexpr Reading readings[] = {{2.5, "50%,90%", "3"}, {2, "40%,85%", "6"}};

// How long a look waits for what it expects before the step fails. A look ends as soon as the display
// shows it; the bound is for a machine so busy that the program and OCR take minutes to get there.
constexpr std::chrono::seconds screenWait = 180s;

// Share of the strongly coloured pixels in the rectangle: high for the colour bars of the fixtures,
// none for the grey placeholder drawn while a thumbnail is missing.
double colouredShare(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty()) {
        return 0;
    }
    int coloured = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            coloured += pixel.hsvSaturation() > 150 && pixel.value() > 100 ? 1 : 0;
        }
    }
    return static_cast<double>(coloured) / (inside.width() * inside.height());
}

class LibraryEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(videos);
        fs::create_directories(exports);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(screenshots);
        AppSettings settings;
        settings.providerId = "mock";
        settings.sampling.strategy = SamplingStrategy::evenDistribution;
        settings.sampling.evenFrameCount = 3;
        SettingsStore(data).save(settings);

        std::string error;
        display = xserver.start(error);
        ASSERT_FALSE(display.isEmpty()) << error;

        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
        // A bus address where nothing listens: without one, libdbus tries to start a bus for the X
        // display and leaks its buffer when that fails, which ends the sanitized program with an error.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + QString::fromStdString((root / "no-bus").string()));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }

    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    // Copies of a described clip's sidecar into the folder, named <prefix>-<n>, each naming its own
    // video beside it, a copy of the clip itself.
    static void cloneDescribed(const fs::path& sidecar, const fs::path& clip, const fs::path& folder,
                               const std::string& prefix, int count) {
        fs::create_directories(folder);
        json::Value description = json::parse(test::readFile(sidecar));
        for (int n = 0; n < count; ++n) {
            const std::string stem = prefix + "-" + std::to_string(n);
            description["source"]["filename"] = stem + ".mp4";
            std::ofstream(folder / (stem + ".description.json"), std::ios::binary) << json::serialize(description);
            fs::copy_file(clip, folder / (stem + ".mp4"));
        }
    }

    // A folder whose load lasts far longer than any test step, whatever the build's speed: `count`
    // entries that are hard links to one valid sidecar of the clip, padded to 15 MiB with a member that
    // no description reads. Each entry costs a read and a parse of the whole file, and the disk holds
    // one copy.
    static void hardLinkedLargeSidecars(const fs::path& sidecar, const fs::path& folder, int count) {
        fs::create_directories(folder);
        json::Value description = json::parse(test::readFile(sidecar));
        description["source"]["filename"] = "clip.mp4";
        std::string text = json::serialize(description);
        ASSERT_EQ(text.back(), '}');
        text.pop_back();
        std::string padding = ",\"padding\":[";
        constexpr std::size_t paddedBytes = 15 << 20;
        padding.reserve(paddedBytes + 16);
        while (text.size() + padding.size() < paddedBytes) {
            padding += "{},";
        }
        padding += "{}]}";
        const fs::path first = folder / "clip-0.description.json";
        std::ofstream(first, std::ios::binary) << text << padding;
        for (int n = 1; n < count; ++n) {
            fs::create_hard_link(first, folder / ("clip-" + std::to_string(n) + ".description.json"));
        }
    }

    // The trimmed files in the folder (the hidden ones still being written left out).
    static std::size_t trimmedCount(const fs::path& folder) {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (!entry.path().filename().string().starts_with(".")) {
                ++count;
            }
        }
        return count;
    }

    // Waits for the folder to hold `count` trimmed files for as long as they keep coming: false once
    // none has been added for `quiet`, however slow the machine writes them.
    static bool waitForTrimmed(const fs::path& folder, std::size_t count, std::chrono::seconds quiet) {
        std::size_t seen = trimmedCount(folder);
        while (seen < count) {
            if (!waitUntil([&] { return trimmedCount(folder) != seen; }, quiet)) {
                return false;
            }
            seen = trimmedCount(folder);
        }
        return seen == count;
    }

    // The dialog with the title that `open` brings up. On a loaded machine a click of xdotool's was
    // once followed by no dialog at all (the menu it chose from had been on screen), so `open` runs
    // again, up to three times in all, when none shows within 15 seconds; a modal dialog that is only
    // slow keeps a repeated click from the window behind it. Empty when no dialog came.
    std::string openDialog(const QString& title, const std::function<void()>& open) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            open();
            std::string dialog = windowNamed(title, 15000);
            if (!dialog.empty()) {
                return dialog;
            }
        }
        return {};
    }

    // Chooses the menu's item, whose text begins with `item`, from the menu under `button`; the menu is
    // opened again when it is no longer shown.
    void chooseFromMenu(const std::string& step, const Word& button, const std::string& item) {
        const auto shown = [&](const Screen& s) { return s.find(item) != nullptr; };
        Screen screen = look(step, shown, 3s);
        if (!shown(screen)) {
            click(button);
            screen = look(step, shown);
        }
        const Word* found = screen.find(item);
        ASSERT_NE(found, nullptr) << "no " << item << " item in: " << screen.text;
        click(*found);
    }

    // The window state file as the program last replaced it: its inode (each save is a new file renamed
    // over the old one) and the library folder it names.
    std::pair<std::uintmax_t, std::string> savedWindowState() const {
        struct stat status {};
        const fs::path file = AppSupportPaths::uiStateURL(data);
        const std::uintmax_t inode = ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
        return {inode, UIStateStore(data).load().lastLibraryFolderPath.value_or(std::string())};
    }

    // The visible windows with the title, as they are now.
    std::vector<std::string> visibleWindows(const QString& title) {
        const std::string found =
            runProgram(QStringLiteral("xdotool"),
                       {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                        QStringLiteral("^") + title + QStringLiteral("$")},
                       environment);
        std::vector<std::string> windows;
        std::istringstream lines(found);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                windows.push_back(line);
            }
        }
        return windows;
    }

    // Closes the dialog with the title and the message it shows over itself, with Escape; the message
    // keeps the keys from the dialog while it is up, so the windows are taken in turn.
    void closeWindowsNamed(const QString& title) {
        for (std::size_t attempt = 0; attempt < 8; ++attempt) {
            const std::vector<std::string> windows = visibleWindows(title);
            if (windows.empty()) {
                return;
            }
            focus(windows[windows.size() - 1 - attempt % windows.size()]);
            press(QStringLiteral("Escape"));
        }
        FAIL() << "the " << title.toStdString() << " windows stayed open";
    }

    // How long a key that changes the screen may go unanswered before it is pressed again. On a
    // loaded machine the library once stayed on the display after Ctrl+1, pressed just after the
    // folder dialog had closed, and the look for the queue waited out its whole time.
    static constexpr std::chrono::seconds keyAnswerWait = 20s;

    // How long a dialog may stay alone after Return before the choice is made again. On a loaded
    // machine the name field's completer once took the Return for its list, and the dialog then waited
    // for a key that never came.
    static constexpr std::chrono::seconds dialogAnswerWait = 30s;

    // Opens the dialog with the title through `open`, types the path into its name field (replacing
    // whatever it holds) and presses Return; done once the dialog has closed. On a loaded machine
    // xdotool's typing once lost two characters of a path as the name field's completer showed its
    // list, and the folder dialog answered "Directory not found" over itself; another time the dialog
    // stayed open alone. Then the dialog (and its message) are closed and the whole choice made again,
    // up to three times in all, unless `taken` says that the program took the path meanwhile (a dialog
    // only slow to close).
    void chooseInDialog(const QString& title, const std::function<void()>& open, const fs::path& path,
                        const std::function<bool()>& taken) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string dialog = openDialog(title, open);
            ASSERT_FALSE(dialog.empty()) << "the " << title.toStdString() << " dialog did not appear\n" << output();
            focus(dialog);
            press(QStringLiteral("ctrl+a"));
            type(QString::fromStdString(path.string()));
            press(QStringLiteral("Return"));
            std::size_t shown = 1;
            waitUntil(
                [&] {
                    QThread::msleep(200);
                    shown = visibleWindows(title).size();
                    return shown != 1 || taken();
                },
                dialogAnswerWait);
            if (shown == 0 || taken()) {
                return;
            }
            ASSERT_NO_FATAL_FAILURE(closeWindowsNamed(title));
            if (taken()) {
                return;
            }
        }
        FAIL() << "the " << title.toStdString() << " dialog refused " << path << " three times\n" << output();
    }

    // Chooses the folder through "Open Folder…" and the toolkit's folder dialog, and waits for the
    // program to take it: it saves the chosen folder in its window state as it starts the folder's load.
    // Keys lost on a loaded machine can also leave a path that names another folder, or none at all,
    // when the dialog takes the folder it shows: then the folder is chosen again, up to three times.
    void openFolder(const std::string& window, const Word& button, const fs::path& folder) {
        std::pair<std::uintmax_t, std::string> saved = savedWindowState();
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::uintmax_t before = saved.first;
            const auto taken = [&] { return savedWindowState().first != before; };
            ASSERT_NO_FATAL_FAILURE(chooseInDialog(
                QStringLiteral("Find Directory"),
                [&] {
                    focus(window);
                    click(button);
                },
                folder, taken));
            ASSERT_TRUE(waitUntil(
                [&] {
                    saved = savedWindowState();
                    return saved.first != before;
                },
                screenWait))
                << "the program took no folder from the dialog\n"
                << output();
            if (saved.second == folder.string()) {
                return;
            }
        }
        FAIL() << "the program took " << saved.second << " three times for " << folder;
    }

    // Starts the program with the clips and waits for their sidecars.
    void startDescribing(const std::vector<fs::path>& clips) {
        QStringList arguments;
        for (const fs::path& clip : clips) {
            arguments.push_back(QString::fromStdString(clip.string()));
        }
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KINOLOG_PROGRAM), arguments);
        ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();
        ASSERT_TRUE(waitUntil(
            [&] {
                return std::all_of(clips.begin(), clips.end(),
                                   [&](const fs::path& clip) { return described(clip.stem().string()); });
            },
            screenWait))
            << output();
    }

    // Presses the key of a screen in the main window and looks until the condition holds for what the
    // display shows; while it does not after `keyAnswerWait` the key is pressed again, up to three
    // times in all, and the last look waits as long as any. `pressed` runs after each press.
    Screen showScreen(const std::string& step, const std::string& window, const QString& key,
                      const std::function<bool(const Screen&)>& condition, const std::function<void()>& pressed = {}) {
        Screen screen;
        for (int attempt = 0; attempt < 3; ++attempt) {
            focus(window);
            press(key);
            if (pressed) {
                pressed();
            }
            screen = look(step, condition, attempt < 2 ? std::chrono::milliseconds(keyAnswerWait) : screenWait);
            if (condition(screen)) {
                break;
            }
        }
        return screen;
    }

    // Shows the library screen of the main window: the window and its "Open Folder…" button.
    void showLibrary(const std::string& step, std::string& window, Word& openButton) {
        window = windowNamed(QStringLiteral("kinolog"));
        ASSERT_FALSE(window.empty()) << "the main window did not appear";
        const Screen screen = showScreen(step, window, QStringLiteral("ctrl+2"),
                                         [](const Screen& s) { return s.find("Folder") != nullptr; });
        const Word* found = screen.find("Folder");
        ASSERT_NE(found, nullptr) << "no \"Open Folder…\" button in: " << screen.text;
        openButton = *found;
    }

    // Ends the program with SIGTERM: it quits cleanly.
    void quit() {
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        ASSERT_TRUE(program.waitForFinished(20000)) << output();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << output();
    }

    fs::path copyClip(const std::string& fixture, const std::string& name) const {
        const fs::path clip = videos / name;
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / fixture, clip);
        return clip;
    }

    bool described(const std::string& stem) const {
        for (const char* suffix : {".description.json", ".description.md", ".description.jpg"}) {
            if (!fs::exists(videos / (stem + suffix))) {
                return false;
            }
        }
        return true;
    }

    std::string output() { return program.readAllStandardError().toStdString(); }

    // The id of the first visible window with the title, once it shows; empty when none did in time.
    std::string windowNamed(const QString& title, int timeoutMs = 20000) {
        std::string window =
            runProgram(QStringLiteral("xdotool"),
                       {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--name"), QStringLiteral("^") + title + QStringLiteral("$")},
                       environment, timeoutMs);
        return window.substr(0, window.find('\n'));
    }

    void xdotool(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        QTest::qWait(200); // the program takes the events in
    }
    void focus(const std::string& window) {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromStdString(window)});
    }
    void press(const QString& key) { xdotool({QStringLiteral("key"), key}); }
    void type(const QString& text) {
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    }
    // The pointer starts a pixel beside the word: a synchronous move waits for the pointer to leave
    // where it is, so one already on the spot (a button clicked again) held xdotool for 15 seconds.
    void click(const Word& word) {
        const QPoint centre = word.box.center();
        xdotool({QStringLiteral("mousemove"), QString::number(centre.x() + 1), QString::number(centre.y()),
                 QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
                 QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
    }

    // Looks at the display until the condition holds for what it shows (or the time is up); the last
    // look is kept as the step's screenshot in the build tree. The condition judges what is shown, and
    // nothing else.
    Screen look(const std::string& step, const std::function<bool(const Screen&)>& condition,
                std::chrono::milliseconds timeout = screenWait) {
        Screen screen;
        // Uncompressed 8-bit files between the programs: writing and reading PNG cost about half a
        // second of each look.
        const fs::path shot = root / "screen.ppm";
        const fs::path scaled = root / "scaled.pgm";
        std::size_t attempt = 0;
        // The display as last read, and the readings already tried on it: OCR gives the same words for
        // the same pixels, so while the program draws nothing new a look only takes screenshots.
        QImage lastRead;
        std::array<bool, std::size(readings)> tried{};
        waitUntil(
            [&] {
                runProgram(QStringLiteral("import"),
                           {QStringLiteral("-display"), display, QStringLiteral("-window"), QStringLiteral("root"),
                            QStringLiteral("-depth"), QStringLiteral("8"), QString::fromStdString(shot.string())},
                           environment);
                QImage image = QImage(QString::fromStdString(shot.string())).convertToFormat(QImage::Format_RGB32);
                if (image.isNull()) {
                    return false;
                }
                if (image != lastRead) {
                    lastRead = image;
                    tried.fill(false);
                }
                if (std::all_of(tried.begin(), tried.end(), [](bool done) { return done; })) {
                    QThread::msleep(200);
                    return false;
                }
                while (tried[attempt % std::size(readings)]) {
                    ++attempt;
                }
                tried[attempt % std::size(readings)] = true;
                const Reading& reading = readings[attempt++ % std::size(readings)];
                screen = {};
                screen.image = std::move(image);
                runProgram(QStringLiteral("convert"),
                           {QString::fromStdString(shot.string()), QStringLiteral("-colorspace"),
                            QStringLiteral("Gray"), QStringLiteral("-level"), QString::fromLatin1(reading.levels),
                            QStringLiteral("-resize"), QString::number(reading.scale * 100) + QStringLiteral("%"),
                            QStringLiteral("-depth"), QStringLiteral("8"), QString::fromStdString(scaled.string())},
                           environment);
                const QString tsv = QString::fromStdString(runProgram(
                    QStringLiteral("tesseract"),
                    {QString::fromStdString(scaled.string()), QStringLiteral("stdout"), QStringLiteral("--psm"),
                     QString::fromLatin1(reading.pageLayout), QStringLiteral("tsv")},
                    ocrEnvironment(environment)));
                // level, page, block, paragraph, line, word, left, top, width, height, confidence, text
                const auto pixels = [&](const QString& cell) { return static_cast<int>(cell.toInt() / reading.scale); };
                for (const QString& line : tsv.split(QLatin1Char('\n'))) {
                    const QStringList cells = line.split(QLatin1Char('\t'));
                    if (cells.size() < 12 || cells[0] != QStringLiteral("5") || cells[11].trimmed().isEmpty()) {
                        continue;
                    }
                    screen.words.push_back(
                        Word{cells[11].trimmed().toStdString(),
                             QRect(pixels(cells[6]), pixels(cells[7]), pixels(cells[8]), pixels(cells[9]))});
                    screen.text += (screen.text.empty() ? "" : " ") + screen.words.back().text;
                }
                return condition(screen);
            },
            timeout);
        screen.image.save(QString::fromStdString((screenshots / ("library-e2e-" + step + ".png")).string()));
        return screen;
    }
    Screen lookFor(const std::string& step, const std::vector<std::string>& texts) {
        return look(step, [&](const Screen& screen) {
            return std::all_of(texts.begin(), texts.end(),
                               [&](const std::string& text) { return screen.text.find(text) != std::string::npos; });
        });
    }

    // The thumbnail of the row whose name is the word: left of the name, as tall as two lines of text;
    // only its middle is sampled, clear of the rounded corners and the duration badge.
    static QRect thumbnailBeside(const Word& name) { return QRect(name.box.left() - 90, name.box.top() - 2, 72, 30); }

    test::TemporaryFolder root{"kl-library-e2e"};
    fs::path data = root / "data";
    fs::path videos = root / "videos";
    fs::path exports = root / "exports";
    fs::path runtime = root / "runtime";
    // Beside the fixtures in the build tree.
    fs::path screenshots = KINOLOG_SCREENSHOT_DIR;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString display;
    VirtualDisplay xserver;
    QProcess program;
};

TEST_F(LibraryEndToEndTest, DescribedClipsAreListedWithPostersFoundAndExported) {
    const fs::path first = copyClip("clip.mp4", "alpha-bars.mp4");
    const fs::path second = copyClip("text.mp4", "bravo-bars.mp4");
    ASSERT_NO_FATAL_FAILURE(startDescribing({first, second}));
    std::string window;
    Word openButton;
    ASSERT_NO_FATAL_FAILURE(showLibrary("open", window, openButton));

    // The toolkit's own folder dialog: the path typed into its name field, Return chooses it.
    ASSERT_NO_FATAL_FAILURE(openFolder(window, openButton, videos));

    // Both rows, each with its poster drawn in place of the grey placeholder.
    Screen screen = look("rows", [](const Screen& s) {
        const Word* a = s.find("alpha-bars.mp4");
        const Word* b = s.find("bravo-bars.mp4");
        return s.text.find("2 clips") != std::string::npos && a != nullptr && b != nullptr &&
               colouredShare(s.image, thumbnailBeside(*a)) > 0.5 && colouredShare(s.image, thumbnailBeside(*b)) > 0.5;
    });
    EXPECT_THAT(screen.text, HasSubstr("2 clips"));
    for (const char* name : {"alpha-bars.mp4", "bravo-bars.mp4"}) {
        SCOPED_TRACE(name);
        const Word* row = screen.find(name);
        ASSERT_NE(row, nullptr) << screen.text;
        EXPECT_GT(colouredShare(screen.image, thumbnailBeside(*row)), 0.5) << "the poster is not drawn";
    }

    // The dialog gave the focus back to no window: the main window takes it again.
    focus(window);
    press(QStringLiteral("ctrl+f"));
    type(QStringLiteral("Mock"));
    screen = lookFor("search", {"2 of 2 match", "alpha-bars.mp4", "bravo-bars.mp4"});
    EXPECT_THAT(screen.text, HasSubstr("2 of 2 match"));
    EXPECT_THAT(screen.text, HasSubstr("alpha-bars.mp4"));
    EXPECT_THAT(screen.text, HasSubstr("bravo-bars.mp4"));

    const Word* found = screen.find("Export");
    ASSERT_NE(found, nullptr) << screen.text;
    const Word exportButton = *found;
    click(exportButton);
    screen = look("export-menu", [](const Screen& s) { return s.find("EDL") != nullptr; });
    EXPECT_THAT(screen.text, HasSubstr("Export (2)"));
    // The path typed replaces the proposed name, which is selected.
    const fs::path exported = exports / "library.edl";
    ASSERT_NO_FATAL_FAILURE(chooseInDialog(
        QStringLiteral("Save As"), [&] { chooseFromMenu("export-menu", exportButton, "EDL"); }, exported,
        [&] { return fs::exists(exported); }));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(exported); }, 20s)) << output();
    look("exported", [](const Screen&) { return true; });
    const std::string edlText = test::readFile(exported);
    EXPECT_THAT(edlText, StartsWith("TITLE: "));
    EXPECT_THAT(edlText, HasSubstr("FROM CLIP NAME: alpha-bars.mp4"));
    EXPECT_THAT(edlText, HasSubstr("FROM CLIP NAME: bravo-bars.mp4"));

    ASSERT_NO_FATAL_FAILURE(quit());
}

// A folder of many large sidecars shows its loading row, whose Cancel stops the load; the footer's
// actions are off while a folder loads. The large folder's load is never waited for: it lasts hours.
TEST_F(LibraryEndToEndTest, LoadsCanBeCancelledAndActionsWaitForThem) {
    const fs::path clip = copyClip("clip.mp4", "alpha-bars.mp4");
    ASSERT_NO_FATAL_FAILURE(startDescribing({clip}));
    const fs::path sidecar = videos / "alpha-bars.description.json";
    const fs::path many = root / "many";
    constexpr int manyCount = 40000;
    hardLinkedLargeSidecars(sidecar, many, manyCount);
    const fs::path small = root / "small";
    constexpr int smallClips = 15;
    cloneDescribed(sidecar, clip, small, "take", smallClips);
    const auto loading = [](const Screen& s) { return s.find("Loading") != nullptr; };

    std::string window;
    Word openButton;
    ASSERT_NO_FATAL_FAILURE(showLibrary("many-open", window, openButton));

    // The small folder first: the footer's buttons, enabled, show where they are.
    ASSERT_NO_FATAL_FAILURE(openFolder(window, openButton, small));
    Screen screen = look("small-listed", [&](const Screen& s) {
        return s.clips() == smallClips && s.find("Build") != nullptr && s.find("Export") != nullptr;
    });
    const Word* found = screen.find("Build");
    ASSERT_NE(found, nullptr) << screen.text;
    const Word indexButton = *found;

    // The loading row with its count, and its Cancel stops the load. From the moment the program took
    // the folder no look shows the empty list of no folder in its place (the small folder's list may
    // still be on the display until the program draws again).
    ASSERT_NO_FATAL_FAILURE(openFolder(window, openButton, many));
    std::optional<std::string> emptyShown;
    screen = look("many-loading", [&](const Screen& s) {
        if (s.clips() == 0 && s.find("Loading") == nullptr && !emptyShown) {
            emptyShown = s.text;
        }
        return s.find("Loading") != nullptr && s.find("Cancel") != nullptr &&
               s.text.find("sidecars") != std::string::npos;
    });
    EXPECT_FALSE(emptyShown) << "the load showed an empty list before its loading row: " << *emptyShown;
    ASSERT_NE(screen.find("Loading"), nullptr) << "no loading row in: " << screen.text;
    EXPECT_THAT(screen.text, HasSubstr("of " + std::to_string(manyCount) + " sidecars"));
    found = screen.find("Cancel");
    ASSERT_NE(found, nullptr) << screen.text;
    click(*found);
    screen = look("many-cancelled", [&](const Screen& s) { return !loading(s); });
    EXPECT_FALSE(loading(screen)) << screen.text;
    QTest::qWait(3000);
    screen = look("many-after-cancel", [](const Screen&) { return true; });
    EXPECT_FALSE(loading(screen)) << "the load went on: " << screen.text;

    // Opened again: the index button, pressed while the folder loads, does nothing.
    ASSERT_NO_FATAL_FAILURE(openFolder(window, openButton, many));
    screen = look("many-loading-again", loading);
    ASSERT_TRUE(loading(screen)) << screen.text;
    click(indexButton);
    const auto pressed = std::chrono::steady_clock::now();
    screen = look("many-index-pressed", loading);
    ASSERT_TRUE(loading(screen)) << "the load ended before the button was pressed: " << screen.text;
    // An index, had one been started, would be written two seconds after the press.
    waitUntil([&] { return std::chrono::steady_clock::now() >= pressed + 2s; }, 2s);
    EXPECT_FALSE(fs::exists(many / "_INDEX.json"));
    EXPECT_FALSE(fs::exists(many / "_INDEX.md"));
    found = screen.find("Cancel");
    ASSERT_NE(found, nullptr) << screen.text;
    click(*found);
    screen = look("many-cancelled-again", [&](const Screen& s) { return !loading(s); });
    EXPECT_FALSE(loading(screen)) << screen.text;

    // After the stopped loads another folder loads in full.
    ASSERT_NO_FATAL_FAILURE(openFolder(window, openButton, small));
    screen = look("small-listed-again", [&](const Screen& s) { return s.clips() == smallClips; });
    EXPECT_EQ(screen.clips(), smallClips) << screen.text;

    ASSERT_NO_FATAL_FAILURE(quit());
}

// A trim goes on while the window shows the queue and tells its end when the library is shown again.
TEST_F(LibraryEndToEndTest, TrimsOutliveTheScreen) {
    const fs::path clip = copyClip("clip.mp4", "alpha-bars.mp4");
    ASSERT_NO_FATAL_FAILURE(startDescribing({clip}));
    const fs::path sidecar = videos / "alpha-bars.description.json";
    const fs::path trimSource = root / "trim-source";
    // Enough ranges that the trim is still writing when the queue is shown a second later.
    constexpr int trimClips = 15;
    cloneDescribed(sidecar, clip, trimSource, "take", trimClips);
    const std::size_t ranges = json::parse(test::readFile(sidecar))["shots"].size() * std::size_t{trimClips};
    ASSERT_GE(ranges, std::size_t{trimClips});

    std::string window;
    Word openButton;
    ASSERT_NO_FATAL_FAILURE(showLibrary("trim-open", window, openButton));
    ASSERT_NO_FATAL_FAILURE(openFolder(window, openButton, trimSource));
    Screen screen =
        look("trim-listed", [&](const Screen& s) { return s.clips() == trimClips && s.find("Export") != nullptr; });
    const Word* found = screen.find("Export");
    ASSERT_NE(found, nullptr) << screen.text;
    const Word exportButton = *found;

    // A trim of many ranges, with the queue shown while it runs.
    focus(window);
    click(exportButton);
    const fs::path trimmed = root / "trimmed";
    fs::create_directories(trimmed);
    ASSERT_NO_FATAL_FAILURE(chooseInDialog(
        QStringLiteral("Find Directory"), [&] { chooseFromMenu("trim-menu", exportButton, "Trim"); }, trimmed,
        [&] { return trimmedCount(trimmed) > 0; }));
    std::size_t atSwitch = 0;
    const auto queueShown = [](const Screen& s) { return !s.words.empty() && s.find("Folder") == nullptr; };
    screen = showScreen("trim-queue", window, QStringLiteral("ctrl+1"), queueShown,
                        [&] { atSwitch = trimmedCount(trimmed); });
    ASSERT_TRUE(queueShown(screen)) << "the queue was not shown: " << screen.text;
    EXPECT_LT(atSwitch, ranges) << "the trim ended before the library was left";
    ASSERT_TRUE(waitForTrimmed(trimmed, ranges, screenWait))
        << trimmedCount(trimmed) << " of " << ranges << " ranges written\n"
        << output();
    screen = showScreen("trim-done", window, QStringLiteral("ctrl+2"),
                        [](const Screen& s) { return s.text.find("Trimmed") != std::string::npos; });
    EXPECT_THAT(screen.text, HasSubstr("Trimmed " + std::to_string(ranges) + " clips"));

    ASSERT_NO_FATAL_FAILURE(quit());
}

} // namespace
} // namespace kl::testing
