/*
 * Checks where the per-user files are placed and how the contents of a legacy folder move into the
 * current one. The tests pass a temporary base to the getters, and asking for a path is by itself
 * enough to create the folder and carry out the move. The last test calls the lookup of the real
 * base folder instead, which depends on the process environment, so it changes the variables only
 * for the length of a scope.
 */
#include "KLPersistence/AppSupportPaths.h"
#include "PersistenceTestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kl {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

class AppSupportPathsTest : public testing::PersistenceTest {
protected:
    // Differs from the current folder only in the case of one letter, so the move tests need a
    // file system that tells such names apart.
    fs::path legacy() const { return base / "Kinolog"; }
};

TEST_F(AppSupportPathsTest, FirstUseCreatesTheFolderWithItsParents) {
    const fs::path nested = base / "not" / "there";
    EXPECT_EQ(AppSupportPaths::appSupportDirectory(nested), nested / "kinolog");
    EXPECT_TRUE(fs::is_directory(nested / "kinolog"));
    EXPECT_TRUE(namesIn(nested / "kinolog").empty());
    EXPECT_FALSE(fs::exists(nested / "Kinolog"));
}

TEST_F(AppSupportPathsTest, GettersNameTheFilesInTheFolder) {
    EXPECT_EQ(AppSupportPaths::settingsURL(base), folder / "settings.json");
    EXPECT_EQ(AppSupportPaths::queueURL(base), folder / "queue.json");
    EXPECT_EQ(AppSupportPaths::uiStateURL(base), folder / "ui-state.json");
    EXPECT_EQ(AppSupportPaths::secretsURL(base), folder / "secrets.json");
    EXPECT_EQ(AppSupportPaths::semanticIndexDirectory(base), folder / "semantic-index");
    // The getters create the folder but no file and not the index subfolder.
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(AppSupportPathsTest, LegacyFolderIsMovedWholeAndRemoved) {
    writeText(legacy() / "settings.json", "{\"a\":1}");
    writeText(legacy() / "queue.json", "[]");
    writeText(legacy() / ".hidden", "h");
    writeText(legacy() / "semantic-index" / "cache.bin", "c");

    // Asked for its side effect: the move happens although the legacy folder holds no file of this
    // name, and none is created for it.
    EXPECT_EQ(AppSupportPaths::secretsURL(base), folder / "secrets.json");
    EXPECT_EQ(namesIn(folder), (Names{".hidden", "queue.json", "semantic-index", "settings.json"}));
    EXPECT_EQ(readText(folder / "settings.json"), "{\"a\":1}");
    EXPECT_EQ(readText(folder / "semantic-index" / "cache.bin"), "c");
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(AppSupportPathsTest, ClashingNamesStayInTheLegacyFolder) {
    writeText(folder / "settings.json", "new");
    writeText(legacy() / "settings.json", "old");
    writeText(legacy() / "queue.json", "[]");

    // Both folders have a settings.json, so neither copy is overwritten. The clash holds back only
    // that file: queue.json still moves, and the legacy folder stays because it is not empty.
    AppSupportPaths::appSupportDirectory(base);
    EXPECT_EQ(readText(folder / "settings.json"), "new");
    EXPECT_EQ(readText(folder / "queue.json"), "[]");
    EXPECT_EQ(namesIn(legacy()), Names{"settings.json"});
    EXPECT_EQ(readText(legacy() / "settings.json"), "old");

    // Once the clash is gone, a later access finishes the move and removes the legacy folder.
    fs::remove(folder / "settings.json");
    AppSupportPaths::appSupportDirectory(base);
    EXPECT_EQ(readText(folder / "settings.json"), "old");
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(AppSupportPathsTest, TwoNamesForOneFolderMoveNothing) {
    // As on a volume that ignores letter case: both names lead to the same folder.
    writeText(legacy() / "settings.json", "s");
    // The relative target is resolved from the folder that holds the link, so both names lead to
    // base / "Kinolog".
    fs::create_directory_symlink("Kinolog", folder);

    EXPECT_EQ(AppSupportPaths::settingsURL(base), folder / "settings.json");
    EXPECT_TRUE(fs::is_directory(legacy()));
    EXPECT_EQ(namesIn(legacy()), Names{"settings.json"});
    EXPECT_EQ(readText(folder / "settings.json"), "s");
}

TEST_F(AppSupportPathsTest, AFolderThatCannotBeCreatedIsStillReturned) {
    const fs::path blocked = base / "file";
    // A regular file in place of the base makes it impossible to create a folder below it. The
    // getter still returns the path without throwing, so a returned path is no proof that its
    // folder exists.
    writeText(blocked, "x");
    EXPECT_EQ(AppSupportPaths::settingsURL(blocked), blocked / "kinolog" / "settings.json");
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned. The name is kept only as a pointer and has to outlive
        // this object; the tests pass literals.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A copy would restore the variable a second time, at the end of another scope.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    // An empty optional means the variable was unset before, which is kept apart from one set to
    // an empty string.
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserBaseDirectory, FollowsAnAbsoluteDataHomeOrFallsBackToTheHomeFolder) {
    const ScopedVariable home("HOME", "/home/someone");
    {
        const ScopedVariable dataHome("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(AppSupportPaths::userBaseDirectory(), fs::path("/data/home"));
    }
    // A relative path, an empty value and an unset variable are all passed over. The cast gives
    // the list one element type, without which the loop would not compile.
    for (const char* ignored : {"relative/data", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(ignored ? ignored : "(unset)");
        const ScopedVariable dataHome("XDG_DATA_HOME", ignored);
        EXPECT_EQ(AppSupportPaths::userBaseDirectory(), fs::path("/home/someone/.local/share"));
    }
}

} // namespace
} // namespace kl
