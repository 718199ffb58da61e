/*
 * Tests the placeholder record helpers: RangeSet merging and coverage, record encoding and
 * decoding with damage detection, the compact and older identity forms, and storing a record on a
 * file by descriptor and by path. Encoding and decoding are checked as a pair, so most cases test
 * a round trip rather than the byte layout; only two literal records fix actual bytes.
 */
#include "filter/placeholder_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace skyfold {
namespace {

// Ranges are half-open: [0,10) and [10,20) merge into [0,20), and an empty or reversed range is
// dropped.
TEST(RangeSetTest, MergesAndAnswersCoverage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> added;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    };
    const Case cases[] = {
        {"disjoint stay apart", {{0, 10}, {20, 30}}, {{0, 10}, {20, 30}}},
        {"adjacent merge", {{0, 10}, {10, 20}}, {{0, 20}}},
        {"out of order and overlapping", {{50, 60}, {0, 10}, {5, 55}}, {{0, 60}}},
        {"bridge joins three", {{0, 4}, {8, 12}, {16, 20}, {3, 17}}, {{0, 20}}},
        {"empty range ignored", {{5, 5}, {7, 3}}, {}},
        {"inside an existing range", {{0, 100}, {10, 20}}, {{0, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSet set;
        for (auto [a, b] : c.added) set.add(a, b);
        EXPECT_EQ(set.ranges(), c.expected);
    }
    RangeSet set;
    set.add(0, 4096);
    set.add(8192, 12288);
    EXPECT_TRUE(set.covers(0, 4096));
    EXPECT_TRUE(set.covers(100, 200));
    // covers needs one range holding the whole span, and [0,8192) crosses the gap from 4096 to
    // 8192.
    EXPECT_FALSE(set.covers(0, 8192));
    EXPECT_FALSE(set.covers(4000, 9000));
    // [4000,4097) reaches byte 4000 inside [0,4096), while [4096,8192) touches only the gap.
    EXPECT_TRUE(set.intersects(4000, 4097));
    EXPECT_FALSE(set.intersects(4096, 8192));
}

TEST(PlaceholderStateTest, RecordRoundTripsAndDamageIsDetected) {
    PlaceholderState s;
    s.placeholder = true;
    s.inSync = true;
    s.populationEnabled = false;
    s.pin = PinState::Unpinned;
    // Six bytes with embedded NULs, so the length is given explicitly.
    s.identity = std::string("1\0" "2\0" "\0\0", 6);
    s.localRanges.add(0, 4096);
    s.localRanges.add(1 << 20, (1 << 20) + 10);
    std::string bytes = encodePlaceholderState(s);
    auto back = decodePlaceholderState(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->placeholder, s.placeholder);
    EXPECT_EQ(back->inSync, s.inSync);
    EXPECT_EQ(back->pin, s.pin);
    EXPECT_EQ(back->identity, s.identity);
    EXPECT_EQ(back->localRanges.ranges(), s.localRanges.ranges());
    // hydrated was never set, so it must decode as false.
    EXPECT_FALSE(back->hydrated);

    const struct {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"empty", ""},
        {"wrong magic", "XXXX" + bytes.substr(4)},
        {"truncated", bytes.substr(0, bytes.size() - 1)},
        {"trailing byte", bytes + "x"},
        {"bad pin", bytes.substr(0, 5) + "\x07" + bytes.substr(6)},
    };
    // Each corruption must make decoding fail instead of yielding a record.
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        EXPECT_FALSE(decodePlaceholderState(d.bytes).has_value());
    }
}

// A cloud id (UTF-16 ASCII) is kept one byte per unit, so that the record of a typical item
// stays inside an ext4 inode; other identities are kept as given; records written in the
// byte-for-byte form by earlier versions still read.
TEST(PlaceholderStateTest, IdentityFormsRoundTrip) {
    // Builds UTF-16LE of an ASCII string plus a two-byte terminator: "ab" becomes a,0,b,0,0,0.
    auto utf16 = [](const std::string& ascii) {
        std::string units;
        for (char c : ascii) units += std::string{c, '\0'};
        return units + std::string(2, '\0');
    };
    const struct {
        const char* name;
        std::string identity;
    } cases[] = {
        {"cloud id", utf16("5f1c2a9e0b7d4c3e8a6f2d10")},
        {"non-ASCII unit", std::string("\x2d\x4e\0\0", 4)},
        {"odd length", std::string("abc", 3)},
        {"byte above 0x7f", std::string("\x80\0", 2)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlaceholderState s;
        s.placeholder = true;
        s.identity = c.identity;
        auto back = decodePlaceholderState(encodePlaceholderState(s));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->identity, c.identity);
    }
    PlaceholderState typical;
    typical.placeholder = true;
    typical.inSync = true;
    typical.identity = utf16("5f1c2a9e0b7d4c3e8a6f2d10");
    // The 24-character id takes 50 bytes as UTF-16 with its terminator, yet the whole record must
    // encode in at most 44.
    EXPECT_LE(encodePlaceholderState(typical).size(), 44u);

    // An earlier record: magic SKP1, flags placeholder|in-sync, identity "7" + NUL in UTF-16.
    const std::string earlier("SKP1\x03\0\0\0\x04\0\0\0\0\0\0\0" "7\0\0\0", 20);
    auto old = decodePlaceholderState(earlier);
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(old->placeholder);
    EXPECT_TRUE(old->inSync);
    EXPECT_EQ(old->identity, std::string("7\0\0\0", 4));
    // The packed form never carries a byte that no ASCII unit gives.
    EXPECT_FALSE(decodePlaceholderState(std::string("SKP2\x01\0\0\0\x01\0\0\0\0\0\0\0\x90", 17)).has_value());
}

TEST(PlaceholderStateTest, EmptyIdentityMeansNoCloudCopy) {
    PlaceholderState s;
    EXPECT_FALSE(s.hasCloudIdentity());
    // A bare two-byte terminator still counts as no identity.
    s.identity = std::string(2, '\0');
    EXPECT_FALSE(s.hasCloudIdentity());
    s.identity = std::string("0\0\0\0", 4);
    EXPECT_TRUE(s.hasCloudIdentity());
}

TEST(PlaceholderStateTest, StoredOnTheFileAndRemovedWhenNothingIsLeft) {
    // mkdtemp fills in the X's; the record is stored on a real file under /tmp.
    char pattern[] = "/tmp/skyfold-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string file = std::string(pattern) + "/f";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // A freshly created file has no record.
    EXPECT_FALSE(readState(fd).present);

    PlaceholderState s;
    s.placeholder = true;
    s.identity = "ab";
    ASSERT_EQ(writeState(fd, s), 0);
    // Written by descriptor, read back by path.
    StateRead r = readStateAt(file);
    ASSERT_EQ(r.error, 0);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.state.identity, "ab");

    // A large record (many ranges) is read back whole.
    for (int i = 0; i < 100; ++i) s.localRanges.add(i * 8192, i * 8192 + 4096);
    ASSERT_EQ(writeState(fd, s), 0);
    EXPECT_EQ(readState(fd).state.localRanges.ranges().size(), 100u);

    // Writing a default record removes it, so the file then reads as having none.
    ASSERT_EQ(writeState(fd, PlaceholderState{}), 0);
    EXPECT_FALSE(readState(fd).present);
    // For a path that does not exist, the read sets error to ENOENT.
    EXPECT_EQ(readStateAt(std::string(pattern) + "/missing").error, ENOENT);
    ::close(fd);
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace skyfold
