// The receive buffer of a connection on its own: every complete frame of one read comes
// out in place, a frame cut anywhere waits for its rest, a frame larger than the buffer
// grows it only while it is needed, and a bad header stops the stream for good.
#include "platform/rpc/wire/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zem::rpc::wire {
namespace {

// Reads `bytes` into the reader in pieces of at most `piece` bytes (as short reads would
// bring them) and returns every frame handed out, as "<type>:<channel>:<call>:<payload>".
// With most_capacity, notes there the largest capacity the buffer had; on_space sees the
// bytes fed so far and the room each read is offered.
std::vector<std::string> Feed(FrameReader& reader, const std::string& bytes, size_t piece,
                              size_t* most_capacity = nullptr,
                              const std::function<void(size_t, size_t)>& on_space = nullptr) {
    std::vector<std::string> frames;
    size_t pos = 0;
    while (pos < bytes.size()) {
        auto space = reader.space();
        if (most_capacity) *most_capacity = std::max(*most_capacity, reader.capacity());
        if (on_space) on_space(pos, space.size);
        size_t n = std::min({piece, space.size, bytes.size() - pos});
        std::memcpy(space.data, bytes.data() + pos, n);
        reader.Commit(n);
        pos += n;
        Header h;
        array_view payload;
        std::string why;
        FrameReader::Result r;
        while ((r = reader.Next(&h, &payload, &why)) == FrameReader::Result::kFrame)
            frames.push_back(std::to_string(static_cast<int>(h.type)) + ":" + std::to_string(h.channel) +
                             ":" + std::to_string(h.call) + ":" + payload.to_string());
        EXPECT_EQ(r, FrameReader::Result::kNeedMore) << why;
    }
    return frames;
}

std::string Frame(uint32_t call, const std::string& payload) {
    return EncodeFrame(FrameType::kResponse, 3, call, payload);
}
std::string Expected(uint32_t call, const std::string& payload) {
    return std::to_string(static_cast<int>(FrameType::kResponse)) + ":3:" + std::to_string(call) + ":" +
           payload;
}

TEST(FrameReader, EveryCompleteFrameOfOneReadComesOutInOrder) {
    FrameReader reader(1u << 20);
    std::string bytes;
    std::vector<std::string> expected;
    for (uint32_t i = 1; i <= 200; ++i) {
        std::string payload(i % 7 == 0 ? 0 : i, static_cast<char>('a' + i % 26));
        bytes += Frame(i, payload);
        expected.push_back(Expected(i, payload));
    }
    ASSERT_LT(bytes.size(), FrameReader::kDefaultCapacity);
    EXPECT_EQ(Feed(reader, bytes, bytes.size()), expected);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, AFrameCutAtAnyByteWaitsForItsRest) {
    const std::string first = Frame(1, "first payload");
    const std::string second = Frame(2, "second");
    const std::string both = first + second;
    for (size_t cut = 1; cut < both.size(); ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        FrameReader reader(1u << 20);
        auto frames = Feed(reader, both.substr(0, cut), cut);
        auto rest = Feed(reader, both.substr(cut), both.size());
        frames.insert(frames.end(), rest.begin(), rest.end());
        EXPECT_EQ(frames, (std::vector<std::string>{Expected(1, "first payload"), Expected(2, "second")}));
    }
    // One byte at a time, across many frames.
    FrameReader reader(1u << 20);
    EXPECT_EQ(Feed(reader, both + both, 1).size(), 4u);
}

TEST(FrameReader, ALargeFrameAfterSmallOnesGrowsTheBufferWhileItIsNeeded) {
    FrameReader reader(16u << 20, 4096);
    const std::string big(3u << 20, 'B');
    std::string bytes = Frame(1, "s1") + Frame(2, "s2") + Frame(3, big) + Frame(4, "s4");
    size_t most = 0;
    auto frames = Feed(reader, bytes, 64u << 10, &most);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], Expected(1, "s1"));
    EXPECT_EQ(frames[2], Expected(3, big));
    EXPECT_EQ(frames[3], Expected(4, "s4"));
    EXPECT_GE(most, big.size());
    // Once empty, the room above what is kept goes back; small frames go on as before.
    reader.space();
    EXPECT_EQ(reader.capacity(), 4096u);
    EXPECT_EQ(Feed(reader, Frame(5, "after"), 3), (std::vector<std::string>{Expected(5, "after")}));
}

TEST(FrameReader, ALargeFrameIsReadToItsEndAndNoFurther) {
    // Reads as large as the buffer offers: the one after a large frame's header is offered
    // exactly the rest of it, so the bytes behind it wait in the socket and nothing is
    // moved once it has been handed out.
    FrameReader reader(16u << 20, 4096);
    const std::string big(1u << 20, 'L');
    const std::string first = Frame(1, big);
    size_t checked = 0;
    auto frames = Feed(reader, first + Frame(2, "behind"), SIZE_MAX, nullptr, [&](size_t pos, size_t space) {
        if (pos < kHeaderSize || pos >= first.size()) return;
        EXPECT_EQ(space, first.size() - pos);
        ++checked;
    });
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(frames, (std::vector<std::string>{Expected(1, big), Expected(2, "behind")}));
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, ABadHeaderStopsTheStream) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string short_length = Frame(1, "x");
    short_length[3] = 5;  // below the 9 bytes the header covers
    std::string unknown_type = Frame(1, "x");
    unknown_type[4] = 0x7f;
    const Case cases[] = {
        {"length below the header", short_length},
        {"payload over the cap", EncodeFrame(FrameType::kRequest, 1, 1, std::string(2048, 'x'))},
        {"unknown type", unknown_type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(1024);
        auto space = reader.space();
        std::string bytes = Frame(9, "good") + c.bytes;
        ASSERT_LE(bytes.size(), space.size);
        std::memcpy(space.data, bytes.data(), bytes.size());
        reader.Commit(bytes.size());
        Header h;
        array_view payload;
        std::string why;
        ASSERT_EQ(reader.Next(&h, &payload, &why), FrameReader::Result::kFrame);
        EXPECT_EQ(payload.to_string(), "good");
        EXPECT_EQ(reader.Next(&h, &payload, &why), FrameReader::Result::kError);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(reader.Next(&h, &payload, &why), FrameReader::Result::kError);
    }
}

}  // namespace
}  // namespace zem::rpc::wire
