#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/RecordMemory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kl {
namespace {

// A description with texts past the inline size, a list, a boxed shot and a boxed list.
DescriptionResult madeHere() {
    DescriptionResult made;
    made.summary = Text(std::string(300, 's'));
    made.global.themes.emplace();
    made.global.themes->emplace_back(std::string(200, 't'));
    Shot shot;
    shot.framingNotes = Text(std::string(100, 'f'));
    shot.tags = TextList{};
    shot.tags->emplace_back(std::string(120, 'g'));
    made.shots.push_back(std::move(shot));
    return made;
}

// Records made inside an arena's scope take their memory from it, whatever holds them; a copy made
// outside takes the heap and outlives the arena (the sanitizer build reads freed pages otherwise).
TEST(RecordArena, RecordsMadeInItsScopeLieInItAndCopiesMadeOutsideOnTheHeap) {
    std::optional<DescriptionResult> copied;
    {
        RecordArena arena;
        std::optional<DescriptionResult> made;
        {
            const RecordScope scope(&arena);
            made.emplace(madeHere());
        }
        EXPECT_GE(arena.handedOut(), 300U + 200 + 100 + 120);
        EXPECT_EQ(made->summary.get_allocator().resource(), &arena);
        EXPECT_EQ(made->global.themes->front().get_allocator().resource(), &arena);
        EXPECT_EQ(made->shots[0].tags->front().get_allocator().resource(), &arena);

        const std::size_t before = arena.handedOut();
        copied.emplace(*made);
        EXPECT_EQ(arena.handedOut(), before);
        EXPECT_EQ(copied->summary.get_allocator().resource(), std::pmr::new_delete_resource());
        EXPECT_EQ(copied->shots[0].framingNotes->get_allocator().resource(), std::pmr::new_delete_resource());
        made.reset();
    }
    EXPECT_EQ(*copied, madeHere());
}

// What a failed decode made is taken back: the bytes it handed out are handed out again, and a page
// mapped for one large block is given back.
TEST(RecordArena, ARewindTakesBackWhatWasMadeSinceTheMark) {
    RecordArena arena;
    const RecordScope scope(&arena);
    const Text kept(std::string(100, 'k'));
    const RecordArena::Mark mark = arena.mark();
    const std::size_t mappedAtMark = arena.mappedBytes();
    const char* firstAfterMark = nullptr;
    {
        const Text small(std::string(100, 'a'));
        const Text large(std::string(4 * 1024 * 1024, 'b'));
        firstAfterMark = small.data();
        EXPECT_GE(arena.mappedBytes(), mappedAtMark + large.size());
    }
    arena.rewind(mark);
    EXPECT_EQ(arena.handedOut(), mark.handedOut);
    EXPECT_EQ(arena.mappedBytes(), mappedAtMark);
    const Text again(std::string(100, 'c'));
    EXPECT_EQ(again.data(), firstAfterMark);
    EXPECT_EQ(kept, std::string(100, 'k'));
}

// Pages of every arena are counted while they are mapped, and given back with their arena.
TEST(RecordArena, PagesGoBackWithTheArena) {
    const std::size_t before = RecordArena::mappedInProcess();
    {
        RecordArena arena;
        const RecordScope scope(&arena);
        const Text text(std::string(1000, 'x'));
        EXPECT_GE(RecordArena::mappedInProcess(), before + RecordArena::firstPageBytes);
    }
    EXPECT_EQ(RecordArena::mappedInProcess(), before);
}

} // namespace
} // namespace kl
