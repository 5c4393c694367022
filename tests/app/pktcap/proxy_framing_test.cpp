// The proxy link's framing over real pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/pktcap/proxy_framing.h"

namespace zem::Korvel {
namespace {

TEST(PktcapProxyFraming, Headers) {
    std::string header;
    ASSERT_TRUE(EncodeLengthHeader(1048575, &header));
    EXPECT_EQ(header, "LENGTH: 1048575\n");
    ASSERT_TRUE(EncodeLengthHeader(42, &header));
    EXPECT_EQ(header, "LENGTH:      42\n");
    EXPECT_FALSE(EncodeLengthHeader(1048576, &header));
    struct Case {
        std::string text;
        long want;
    };
    const std::vector<Case> cases = {
        {"LENGTH:      42\n", 42},
        {"LENGTH: 1048575\n", 1048575},
        {"LENGTH:       0\n", -1},
        {"LENGTH: 1048576\n", -1},
        {"LENGTH:    abc\n", -1},
        {"length:      42\n", -1},
        {"", -1},
        {"LENGTH: -5\n", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeLengthHeader(c.text.data(), c.text.size()), c.want) << c.text;
}

TEST(PktcapProxyFraming, ReadAllWriteAllAndBoundedWait) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string body(10000, 'x');
    std::string got(body.size(), '\0');
    ASSERT_EQ(WriteAll(fds[1], body.data(), 6000), 6000);
    // Only part is there: the bounded read gives up instead of waiting for ever.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(fds[0], got.data(), body.size(), 300), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    ASSERT_EQ(WriteAll(fds[1], body.data(), 4000), 4000);
    std::string rest(4000, '\0');
    EXPECT_EQ(ReadAll(fds[0], rest.data(), rest.size(), 1000), 4000);
    close(fds[1]);
    EXPECT_EQ(ReadAll(fds[0], got.data(), 1, 1000), -1);  // the end: nothing moved
    close(fds[0]);
}

}  // namespace
}  // namespace zem::Korvel
