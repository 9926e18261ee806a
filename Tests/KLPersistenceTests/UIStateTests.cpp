#include "KLPersistence/UIState.h"
#include "PersistenceTestFolder.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

namespace fs = std::filesystem;

class UIStateTest : public testing::PersistenceTest {
protected:
    fs::path file() const { return folder / "ui-state.json"; }
    UIState loadFrom(std::string_view text) const {
        writeText(file(), text);
        return UIStateStore(base).load();
    }
};

TEST_F(UIStateTest, NoFileGivesAnEmptyStateAndCreatesOnlyTheFolder) {
    EXPECT_EQ(UIStateStore(base).load(), UIState{});
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UIStateTest, ReadsEachKeyOptionallyAndRejectsNonTexts) {
    EXPECT_EQ(loadFrom("{}"), UIState{});
    EXPECT_EQ(loadFrom(R"({"theme": "dark", "contentMode": null})"), UIState{});
    EXPECT_EQ(loadFrom(R"({"contentMode": "Sideways", "selectedPrefTab": "API"})"),
              (UIState{"API", "Sideways", std::nullopt}));
    for (const char* text : {R"({"contentMode": 1, "lastLibraryFolderPath": "/clips"})",
                             R"({"lastLibraryFolderPath": ["/clips"]})", "[]", "not json", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(loadFrom(text), UIState{});
    }
}

TEST_F(UIStateTest, SavesOnlyThePresentFieldsAndReadsThemBack) {
    const UIState libraryOnly{std::nullopt, "Library", std::nullopt};
    UIStateStore(base).save(libraryOnly);
    EXPECT_EQ(json::parse(readText(file())), json::parse(R"({"contentMode": "Library"})"));
    EXPECT_EQ(UIStateStore(base).load(), libraryOnly);

    const UIState full{"Output", "Queue", "/Users/\u00e9mile/Vid\u00e9os/Ski \u2603/2024"};
    UIStateStore(base).save(full);
    EXPECT_EQ(UIStateStore(base).load(), full);
    EXPECT_EQ(readText(file()), json::serialize(json::parse(readText(file())))); // pretty, sorted

    UIStateStore(base).save(UIState{});
    EXPECT_EQ(readText(file()), "{}");
}

TEST_F(UIStateTest, AFailedSaveThrows) {
    writeText(base / "file", "x");
    EXPECT_THROW(UIStateStore(base / "file").save(UIState{"API", "Queue", "/x"}), PlatformError);
}

} // namespace
} // namespace kl
