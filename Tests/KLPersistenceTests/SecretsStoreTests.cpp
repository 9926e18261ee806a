#include "KLCore/Json.h"
#include "KLPersistence/SecretsStore.h"
#include "PersistenceTestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class SecretsStoreTest : public testing::PersistenceTest {
protected:
    fs::path file() const { return folder / "secrets.json"; }
    SecretsStore store() const { return SecretsStore(file()); }
};

TEST_F(SecretsStoreTest, GetWithoutAFileTouchesNothing) {
    EXPECT_EQ(store().get(SecretAccounts::anthropicAPIKey), std::nullopt);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SecretsStoreTest, FirstSetCreatesAnOwnerOnlyFolderAndFile) {
    store().set("sk-ant-1", SecretAccounts::anthropicAPIKey);
    EXPECT_EQ(modeOf(folder), 0700U);
    EXPECT_EQ(modeOf(file()), 0600U);
    EXPECT_EQ(json::parse(readText(file())), json::parse(R"({"secrets": {"anthropic.api_key": "sk-ant-1"},
                                                             "version": 1})"));
    EXPECT_EQ(store().get(SecretAccounts::anthropicAPIKey), "sk-ant-1");
}

TEST_F(SecretsStoreTest, SetReplacesAndEmptyValuesRemoveKeepingTheRest) {
    writeText(file(), R"({"version": 3, "secrets": {"a": "1", "b": "2", "c": ""}, "extra": true})");
    SecretsStore one = store();
    one.set("22", "b");
    one.set("", "a");
    one.set("", "never-there");
    one.set("4", "0-first");
    EXPECT_EQ(readText(file()), "{\n  \"secrets\": {\n    \"0-first\": \"4\",\n    \"b\": \"22\",\n    \"c\": \"\"\n"
                                "  },\n  \"version\": 3\n}");
    EXPECT_EQ(one.get("a"), std::nullopt);
    EXPECT_EQ(one.get("b"), "22");
    EXPECT_EQ(one.get("c"), std::nullopt); // an empty stored value counts as none
}

TEST_F(SecretsStoreTest, AZeroByteFileIsAnEmptyMap) {
    writeText(file(), "");
    EXPECT_EQ(store().get("k"), std::nullopt);
    store().set("v", "k");
    EXPECT_EQ(json::parse(readText(file())), json::parse(R"({"secrets": {"k": "v"}, "version": 1})"));
}

TEST_F(SecretsStoreTest, MalformedFilesAreNeverOverwrittenAndNeverQuoted) {
    const char* files[] = {
        R"({"secrets": {"anthropic.api_key": "sk-SECRET-1" "x"}, "version": 1})",
        "{\"secrets\": {\"anthropic.api_key\": \"sk-SECRET-1\n\"}, \"version\": 1}", // the parser quotes this
        R"({"secrets": {"anthropic.api_key": "sk-SECRET-1"}})",
        R"({"secrets": {"anthropic.api_key": "sk-SECRET-1"}, "version": null})",
        R"({"secrets": {"anthropic.api_key": "sk-SECRET-1"}, "version": "sk-SECRET-2"})",
        R"({"secrets": {"anthropic.api_key": "sk-SECRET-1"}, "version": 1.5})",
        R"({"secrets": {"anthropic.api_key": 12345678}, "version": 1})",
        R"({"secrets": "sk-SECRET-1", "version": 1})",
        R"(["sk-SECRET-1"])",
        "sk-SECRET-1",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        writeText(file(), text);
        try {
            store().set("sk-new", "openai.api_key");
            FAIL() << "a malformed file was accepted";
        } catch (const json::DecodeError& error) {
            EXPECT_THAT(error.message(), HasSubstr(file().string()));
            EXPECT_THAT(error.message(), Not(HasSubstr("SECRET")));
            EXPECT_THAT(error.message(), Not(HasSubstr("12345678")));
        }
        EXPECT_THROW(store().get("anthropic.api_key"), json::DecodeError);
        EXPECT_FALSE(store().remove("anthropic.api_key"));
        EXPECT_EQ(readText(file()), text);
    }
}

TEST_F(SecretsStoreTest, RemoveReportsWhetherAValueWasThereAndAlwaysRewrites) {
    EXPECT_FALSE(store().remove("absent"));
    EXPECT_EQ(json::parse(readText(file())), json::parse(R"({"secrets": {}, "version": 1})"));
    EXPECT_EQ(modeOf(file()), 0600U);

    store().set("v1", "one");
    store().set("v2", "two");
    EXPECT_TRUE(store().remove("one"));
    EXPECT_FALSE(store().remove("one"));
    EXPECT_EQ(store().get("two"), "v2");

    // A folder in place of the file: nothing can be read or written.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_FALSE(store().remove("two"));
    EXPECT_THROW(store().set("v", "two"), PlatformError);
}

TEST_F(SecretsStoreTest, WiderPermissionsAreNarrowedByTheNextSet) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    writeText(file(), R"({"secrets": {}, "version": 1})");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    store().set("v", "k");
    EXPECT_EQ(modeOf(folder), 0700U);
    EXPECT_EQ(modeOf(file()), 0600U);
}

TEST_F(SecretsStoreTest, ConcurrentWritersThroughSeparateStoresLoseNothing) {
    constexpr int threads = 8;
    constexpr int accountsEach = 12;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([this, t] {
                for (int i = 0; i < accountsEach; ++i) {
                    const std::string account = "account." + std::to_string(t) + "." + std::to_string(i);
                    SecretsStore(file()).set("key-" + account, account);
                    // Readers take no lock and still see a whole file.
                    EXPECT_NO_THROW(SecretsStore(file()).get(account));
                }
            });
        }
    }
    const json::Value saved = json::parse(readText(file()));
    EXPECT_EQ(saved.at("secrets").size(), static_cast<std::size_t>(threads * accountsEach));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < accountsEach; ++i) {
            const std::string account = "account." + std::to_string(t) + "." + std::to_string(i);
            EXPECT_EQ(store().get(account), "key-" + account);
        }
    }
}

} // namespace
} // namespace kl
