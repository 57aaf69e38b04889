// Discovery text: building, splitting within the payload, and the range file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "server/discovery/DiscoveryText.h"
#include "server/discovery/RangeFile.h"
#include "support/TestFiles.h"

using namespace VESK::Server;

namespace {

const char* const kMac = "02-00-0a-e7-07-01";

TEST(DiscoveryText, BuildsEachMessageTypeAndSplitsItBack) {
    struct Case {
        const char* type;
        const char* info;
    };
    // The info is the last field and may hold separators of its own or be empty, as the bars in
    // two of these cases and the last case show.
    const Case cases[] = {
        {VESK_MSG_JOIN, "Chat"},
        {VESK_MSG_ACCEPT, "Chat|with|bars"},
        {VESK_MSG_ALIVE, "VESKServer"},
        {VESK_MSG_NEWMEMBER, "10.231.7.2|02-00-0a-e7-07-02|Chat|x"},
        {VESK_MSG_BYEBYE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string text;
        ASSERT_EQ(makeInteractionAppMessage(kMac, c.type, c.info, text), 1);
        EXPECT_EQ(text, std::string(c.type) + "|" + kMac + "|" + c.info);
        // The length counts the closing NUL, which is sent along with the text.
        EXPECT_EQ(discoveryPayloadLength(text), static_cast<int>(text.size()) + 1);
        std::string type, info, mac;
        // As received: the payload with its NUL.
        ASSERT_EQ(parseInteractionAppMessage(text.c_str(), text.size() + 1, type, info, mac), 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(mac, kMac);
        EXPECT_EQ(info, c.info);
    }
}

TEST(DiscoveryText, NewMemberInfoSplitsASecondTimeIntoAddressMacAndName) {
    std::string info;
    // The info of this message is itself built in the same format, with the address in the place
    // of the type.
    ASSERT_EQ(makeInteractionAppMessage("02-00-0a-e7-07-02", "10.231.7.2", "Chat|room", info), 1);
    std::string text;
    ASSERT_EQ(makeInteractionAppMessage(kMac, VESK_MSG_NEWMEMBER, info.c_str(), text), 1);
    std::string type, outer, mac;
    ASSERT_EQ(parseInteractionAppMessage(text.c_str(), type, outer, mac), 1);
    std::string ip, name, newMac;
    // The outer split stopped at its second bar and left the rest whole, so splitting the info
    // again gives address, MAC and name. The name keeps its own bar, "Chat|room", for the same
    // reason.
    ASSERT_EQ(parseInteractionAppMessage(outer.c_str(), ip, name, newMac), 1);
    EXPECT_EQ(ip, "10.231.7.2");
    EXPECT_EQ(newMac, "02-00-0a-e7-07-02");
    EXPECT_EQ(name, "Chat|room");
}

TEST(DiscoveryText, BuildRefusesANullArgument) {
    // Filled beforehand, to show that a refused build leaves the caller's text alone.
    std::string out = "kept";
    EXPECT_EQ(makeInteractionAppMessage(nullptr, VESK_MSG_JOIN, "a", out), 0);
    EXPECT_EQ(makeInteractionAppMessage(kMac, nullptr, "a", out), 0);
    EXPECT_EQ(makeInteractionAppMessage(kMac, VESK_MSG_JOIN, nullptr, out), 0);
    EXPECT_EQ(out, "kept");
}

TEST(DiscoveryText, SplitsPayloadsOfEveryShape) {
    struct Case {
        const char* name;
        std::string payload;
        int result;
        const char* type;
        const char* mac;
        const char* info;
    };
    // The explicit lengths keep the NUL and the bytes behind it in the payload: "VESK:join" is 9
    // characters, so 10 includes the NUL. A result of 0 does not mean empty outputs: with one
    // separator the type is already filled in, so callers have to look at the result first.
    const Case cases[] = {
        {"no separator", std::string("VESK:join\0", 10), 0, "", "", ""},
        {"one separator", std::string("VESK:join|mac\0", 14), 0, "VESK:join", "", ""},
        {"empty fields", std::string("||\0", 3), 1, "", "", ""},
        {"empty mac", std::string("VESK:join||Chat\0", 16), 1, "VESK:join", "", "Chat"},
        {"info keeps bars", std::string("t|m|a|b|\0", 9), 1, "t", "m", "a|b|"},
        // Without a NUL the text ends with the payload.
        {"no NUL", "VESK:alive|m|VESKServer", 1, "VESK:alive", "m", "VESKServer"},
        {"no NUL, separators cut off", "VESK:alive|m", 0, "VESK:alive", "", ""},
        // What follows the NUL is not text, separators included.
        {"bytes after the NUL", std::string("t|m|info\0|x|y", 13), 1, "t", "m", "info"},
        {"second separator after the NUL", std::string("t|m\0|x", 6), 0, "t", "", ""},
        {"empty payload", "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past the payload is caught
        // by the address sanitizer.
        std::vector<char> payload(c.payload.begin(), c.payload.end());
        std::string type, info, mac;
        EXPECT_EQ(parseInteractionAppMessage(payload.data(), payload.size(), type, info, mac), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(mac, c.mac);
        EXPECT_EQ(info, c.info);
    }
    std::string type, info, mac;
    // A null text is refused whatever length is given with it.
    EXPECT_EQ(parseInteractionAppMessage(nullptr, 5, type, info, mac), 0);
    EXPECT_EQ(parseInteractionAppMessage(nullptr, type, info, mac), 0);
}

class RangeFileTest : public ::testing::Test {
protected:
    // The result is not checked, since the directory may already be there from an earlier test.
    void SetUp() override { mkdir("/sdcard/VESK", 0755); }
    // Each test must start without the file; the one about a missing file depends on it.
    void TearDown() override { unlink(VESK_RANGE_FILE); }
};

TEST_F(RangeFileTest, ReadsSectionsInDigitOrderUpToTheFirstIncompleteOne) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> ranges;  // start-end
    };
    // Digits without a section are skipped, so 3 and 7 are found although 0 to 2 are absent. A
    // section that exists but lacks a key ends the reading: ranges of lower digits stay, those of
    // higher digits are not reached. The name needs exactly one digit, which rules out [Range] and
    // [Range10].
    const Case cases[] = {
        {"digits 3 and 7, written in reverse",
         "[Range7]\nstart=10.231.7.70\nend=10.231.7.79\n[Range3]\nstart=10.231.7.30\nend=10.231.7.31\n",
         {"10.231.7.30-10.231.7.31", "10.231.7.70-10.231.7.79"}},
        {"digit 0 lacks end",
         "[Range0]\nstart=10.231.7.1\n[Range1]\nstart=10.231.7.2\nend=10.231.7.3\n",
         {}},
        {"digit 1 lacks start, 0 is kept",
         "[Range0]\nstart=127.0.0.1\nend=127.0.0.2\n[Range1]\nend=127.0.0.9\n[Range2]\nstart=127.0.0.5\nend=127.0.0.6\n",
         {"127.0.0.1-127.0.0.2"}},
        {"other sections ignored", "[Range]\nstart=10.231.7.1\nend=10.231.7.2\n[Range10]\nstart=a\nend=b\n", {}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::writeFile(VESK_RANGE_FILE, c.file);
        std::vector<AddressRange> ranges;
        // True means that the file could be read, not that it held a range: the empty file also
        // gives true.
        ASSERT_TRUE(readAddressRanges(VESK_RANGE_FILE, ranges));
        std::vector<std::string> got;
        for (const AddressRange& r : ranges) got.push_back(r.start + "-" + r.end);
        EXPECT_EQ(got, c.ranges);
    }
}

TEST_F(RangeFileTest, AMissingFileGivesNoRangesAndAnEditCountsAtTheNextRead) {
    std::vector<AddressRange> ranges;
    EXPECT_FALSE(readAddressRanges(VESK_RANGE_FILE, ranges));
    EXPECT_TRUE(ranges.empty());

    vesk_test::writeFile(VESK_RANGE_FILE, "[Range0]\nstart=10.231.7.1\nend=10.231.7.2\n");
    ASSERT_TRUE(readAddressRanges(VESK_RANGE_FILE, ranges));
    ASSERT_EQ(ranges.size(), 1u);
    // The new text has the same length as the old one, so the change shows only in the content.
    vesk_test::writeFile(VESK_RANGE_FILE, "[Range0]\nstart=10.231.7.5\nend=10.231.7.6\n");
    // Cleared so that the one range counted below can come only from the second read.
    ranges.clear();
    ASSERT_TRUE(readAddressRanges(VESK_RANGE_FILE, ranges));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].start, "10.231.7.5");
    EXPECT_EQ(ranges[0].end, "10.231.7.6");
}

}  // namespace
