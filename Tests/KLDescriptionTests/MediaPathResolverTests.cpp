/*
 * Checks how MediaPathResolver::resolve turns a sidecar path and a media file name into a path
 * beside the sidecar, or into no value when the name is not a plain file name.
 */
#include "KLDescription/MediaPathResolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kl {
namespace {

struct ResolveCase {
    const char* sidecar;
    std::string name;
    // No value means that the name has to be refused.
    std::optional<std::filesystem::path> expected;
};

TEST(MediaPathResolver, NamesResolveOnlyInsideTheSidecarsFolder) {
    // The explicit length 9 keeps the zero byte: 4 + 1 + 4 characters. Without it the string would
    // end at "clip", an acceptable name. Dots alone don't disqualify a name, as "...mov" shows.
    const std::vector<ResolveCase> cases{
        {"/v/a/clip.description.json", "clip.mov", "/v/a/clip.mov"},
        {"/v/a/clip.description.json", "Été à la mer 2.mov", "/v/a/Été à la mer 2.mov"},
        {"/v/a/clip.description.json", "...mov", "/v/a/...mov"},
        {"/v/./b/../a/clip.description.json", "clip.mov", "/v/a/clip.mov"},
        {"/clip.description.json", "clip.mov", "/clip.mov"},
        {"/v/a/clip.description.json", "", std::nullopt},
        {"/v/a/clip.description.json", "a/b.mov", std::nullopt},
        {"/v/a/clip.description.json", "../a/clip.mov", std::nullopt},
        {"/v/a/clip.description.json", std::string("clip\0.mov", 9), std::nullopt},
        {"/v/a/clip.description.json", "..", std::nullopt},
        {"/v/a/clip.description.json", ".", std::nullopt}, // the folder itself is not a video
        {"/clip.description.json", "..", std::nullopt},
        {"/clip.description.json", ".", std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows share one test, so a failure needs both inputs to tell which row it was.
        SCOPED_TRACE(std::string(c.sidecar) + " + \"" + c.name + "\"");
        EXPECT_EQ(MediaPathResolver::resolve(c.sidecar, c.name), c.expected);
    }
}

TEST(MediaPathResolver, RelativeSidecarPathIsTakenFromTheCurrentFolder) {
    EXPECT_EQ(MediaPathResolver::resolve("clip.description.json", "clip.mov"),
              std::filesystem::current_path() / "clip.mov");
}

} // namespace
} // namespace kl
