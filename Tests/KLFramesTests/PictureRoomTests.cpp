#include "KLFrames/FaceDetector.h"
#include "KLFrames/FrameBuffers.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "KLFrames/OnScreenTextExtractor.h"
#include "KLFrames/Picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace kl {
namespace {

std::uintptr_t pageSize() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// Whether the `count` bytes at `at` can be read: the system refuses to copy bytes of an unreadable
// page (or of none) into a pipe, where a plain read would take a fault.
bool readable(const std::uint8_t* at, std::size_t count) {
    int ends[2];
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return false;
    }
    const ssize_t written = ::write(ends[1], at, count);
    ::close(ends[0]);
    ::close(ends[1]);
    return written == static_cast<ssize_t>(count);
}

// Picture memory's rule: whatever made a picture's bytes, the block they lie in has `room` readable
// bytes after them. Sizes that are whole pages (2560 x 1440 x 3 bytes is 2,700; 2 MiB; 100 KiB) and
// sizes that are not, mapped on their own and from the heap.
TEST(PictureMemory, EveryBlockOfPictureBytesHasReadableRoomAfterIt) {
    const FrameBuffers::Decoder decoder = FrameBuffers::newDecoder();
    const std::size_t sizes[] = {std::size_t{2560} * 1440 * 3,
                                 pictureMemory::largeBlock,
                                 (std::size_t{3} << 20) + 4321,
                                 std::size_t{100} << 10,
                                 4096,
                                 600};
    struct Maker {
        const char* name;
        std::function<PooledBytes(FrameBuffers&, std::size_t)> make;
    };
    const Maker makers[] = {
        {"bytes of no pool", [](FrameBuffers&, std::size_t size) { return PooledBytes(size); }},
        {"a buffer taken", [](FrameBuffers& buffers, std::size_t size) { return buffers.take(size); }},
        {"a decoder's buffer", [&](FrameBuffers& buffers, std::size_t size) { return buffers.takeFor(decoder, size); }},
        {"a buffer taken again",
         [](FrameBuffers& buffers, std::size_t size) {
             buffers.take(size).giveBack();
             return buffers.take(size);
         }},
    };
    for (const std::size_t size : sizes) {
        for (const Maker& maker : makers) {
            SCOPED_TRACE(std::string(maker.name) + ", " + std::to_string(size) + " bytes");
            FrameBuffers buffers;
            const PooledBytes bytes = maker.make(buffers, size);
            ASSERT_EQ(bytes.size(), size);
            EXPECT_TRUE(readable(bytes.data() + bytes.size(), pictureMemory::room));
        }
    }

    // Pictures of 2560 x 1440 pixels as the program makes them: decoded from a JPEG (the ffmpeg
    // program's road), turned and filled; with buffers and without.
    const std::vector<std::uint8_t> file = jpeg::encode(Picture::filled(2560, 1440, 200, 40, 90), 0.8);
    for (const bool pooled : {true, false}) {
        FrameBuffers buffers;
        FrameBuffers* const from = pooled ? &buffers : nullptr;
        struct Made {
            const char* name;
            Picture picture;
        };
        Made made[] = {
            {"decoded", *jpeg::decode(file, from)},
            {"turned", rotatedClockwise(Picture::filled(1440, 2560, 1, 2, 3), 1, from)},
            {"filled", Picture::filled(2560, 1440, 1, 2, 3)},
        };
        for (const Made& m : made) {
            SCOPED_TRACE(std::string(m.name) + (pooled ? ", pooled" : ", without buffers"));
            ASSERT_EQ(m.picture.width, 2560);
            ASSERT_EQ(m.picture.height, 1440);
            ASSERT_EQ(m.picture.rgb.size(), m.picture.rowBytes() * 1440);
            EXPECT_TRUE(readable(m.picture.rgb.data() + m.picture.rgb.size(), pictureMemory::room));
        }
    }
}

// An unreadable page placed right after the block that holds `bytes`: at the first page boundary
// at or past the end of their room.
class GuardPage {
public:
    explicit GuardPage(const PooledBytes& bytes) {
        const std::uintptr_t page = pageSize();
        const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.capacity() + pictureMemory::room;
        at_ = reinterpret_cast<void*>((end + page - 1) / page * page);
        void* const placed = ::mmap(at_, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (placed != MAP_FAILED && placed != at_) {
            ::munmap(placed, page); // a system that does not know the flag put it elsewhere
        }
        placed_ = placed == at_;
    }
    ~GuardPage() {
        if (placed_) {
            ::munmap(at_, pageSize());
        }
    }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;

    bool placed() const { return placed_; }

private:
    void* at_ = nullptr;
    bool placed_ = false;
};

// A picture of one colour in the block that `buffers` hand out for its size, with an unreadable
// page placed after that block.
struct GuardedPicture {
    Picture picture;
    std::unique_ptr<GuardPage> guard;
};
GuardedPicture guardedPicture(FrameBuffers& buffers, std::int64_t width, std::int64_t height) {
    GuardedPicture out{{width, height, buffers.take(static_cast<std::size_t>(width * height * 3))}, nullptr};
    for (std::size_t i = 0; i < out.picture.rgb.size(); i += 3) {
        out.picture.rgb[i] = 30;
        out.picture.rgb[i + 1] = 160;
        out.picture.rgb[i + 2] = 220;
    }
    out.guard = std::make_unique<GuardPage>(out.picture.rgb);
    return out;
}

// The C libraries the program hands pictures to (the scaler, the JPEG encoder, OpenCV for faces,
// Tesseract for on-screen text) read no further than the room after a picture: pictures in blocks
// followed by an unreadable page, at sizes that are whole pages (2560 x 1440, 2048 x 1152, 1280 x
// 720), that are not (1366 x 768), and whose room ends on a page's end (1000 x 968), are scaled
// down, encoded, turned, and read for faces and text, without a fault.
TEST(PictureMemory, PicturesFollowedByAnUnreadablePageAreReadWithoutAFault) {
    if (!pictureMemory::mapsLargeBlocks) {
        GTEST_SKIP() << "under the address sanitizer pictures come from its heap, where no page can be placed after "
                        "them";
    }
    struct Size {
        std::int64_t width, height;
    };
    const Size sizes[] = {{2560, 1440}, {2048, 1152}, {1280, 720}, {1366, 768}, {1000, 968}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const std::int64_t longer = std::max(size.width, size.height);
        FrameBuffers buffers;
        for (const std::int64_t maxEdge : {longer - 64, longer / 2, std::int64_t{512}}) {
            GuardedPicture source = guardedPicture(buffers, size.width, size.height);
            ASSERT_TRUE(source.guard->placed());
            const Picture scaled = FrameExtractor::downscale(std::move(source.picture), maxEdge, &buffers);
            ASSERT_EQ(std::max(scaled.width, scaled.height), maxEdge);
            const std::uint8_t* last = scaled.pixel(scaled.width - 1, scaled.height - 1);
            EXPECT_NEAR(last[0], 30, 1);
            EXPECT_NEAR(last[1], 160, 1);
            EXPECT_NEAR(last[2], 220, 1);
        }
        std::vector<std::uint8_t> file;
        {
            GuardedPicture source = guardedPicture(buffers, size.width, size.height);
            ASSERT_TRUE(source.guard->placed());
            file = jpeg::encode(source.picture, 0.8);
            const Picture turned = rotatedClockwise(source.picture, 1, &buffers);
            EXPECT_EQ(turned.width, size.height);
            EXPECT_EQ(std::vector<std::uint8_t>(turned.pixel(0, 0), turned.pixel(0, 0) + 3),
                      (std::vector<std::uint8_t>{30, 160, 220}));
        }
        const auto decoded = jpeg::decode(file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, size.width);
        EXPECT_EQ(decoded->height, size.height);
        // The readers of faces and text decode the frame first, into the one buffer `buffers` hold:
        // a buffer of its size with an unreadable page after it.
        for (int reader = 0; reader < 2; ++reader) {
            buffers.empty();
            GuardedPicture held = guardedPicture(buffers, size.width, size.height);
            ASSERT_TRUE(held.guard->placed());
            const std::size_t capacity = held.picture.rgb.capacity();
            held.picture.rgb.giveBack();
            ASSERT_EQ(buffers.heldBytes(), capacity);
            if (reader == 0) {
                EXPECT_TRUE(FaceDetector().detect(file, &buffers).empty());
            } else {
                EXPECT_TRUE(OnScreenTextExtractor(0.4f).recognize(file, &buffers).empty());
            }
            buffers.empty();
        }
    }
}

} // namespace
} // namespace kl
