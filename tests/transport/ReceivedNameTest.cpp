// Received content names: hostile names are refused, legitimate relative
// trees pass unchanged.
#include "transport/base/ReceivedName.h"

#include <gtest/gtest.h>

#include <string>

#include "common/CapturedLog.h"

using namespace zU::Common;

// Puts names through checkReceivedName, which returns one fault code, and isSafeReceivedName,
// which answers yes or no and logs why it refuses. Both are asserted on the same names, so their
// verdicts must agree. Slash and backslash both separate components. Where a name has two faults,
// the table fixes which one is reported: "a.jpg\0/../../x" gives the NUL, not the parent
// component.
TEST(ReceivedNameTest, HostileNamesAreRefusedWithTheirFault) {
    struct Case {
        // A std::string and not a char pointer, so that a NUL can sit inside the name: 5 bytes of
        // "a.jpg", the NUL and 8 more make the 14 given below.
        std::string name;
        ReceivedNameFault fault;
    } cases[] = {
        {"../x", RECEIVED_NAME_PARENT_COMPONENT},
        {"..", RECEIVED_NAME_PARENT_COMPONENT},
        {"a/../../x", RECEIVED_NAME_PARENT_COMPONENT},
        {"a/..", RECEIVED_NAME_PARENT_COMPONENT},
        {"a\\..\\x", RECEIVED_NAME_PARENT_COMPONENT},
        {"..\\x", RECEIVED_NAME_PARENT_COMPONENT},
        {"sub/..\\..\\x", RECEIVED_NAME_PARENT_COMPONENT},
        {"/etc/x", RECEIVED_NAME_ABSOLUTE},
        {"/", RECEIVED_NAME_ABSOLUTE},
        {"\\etc\\x", RECEIVED_NAME_ABSOLUTE},
        {std::string("a.jpg\0/../../x", 14), RECEIVED_NAME_HAS_NUL},
        {std::string("\0", 1), RECEIVED_NAME_HAS_NUL},
        {"", RECEIVED_NAME_EMPTY},
        {"a//b", RECEIVED_NAME_EMPTY_COMPONENT},
        {"a\\\\b", RECEIVED_NAME_EMPTY_COMPONENT},
        {"sub/", RECEIVED_NAME_EMPTY_COMPONENT},
        {"./x", RECEIVED_NAME_DOT_COMPONENT},
        {"a/./b", RECEIVED_NAME_DOT_COMPONENT},
        {".", RECEIVED_NAME_DOT_COMPONENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fault, checkReceivedName(c.name)) << "name: " << c.name;
        EXPECT_FALSE(isSafeReceivedName(c.name)) << "name: " << c.name;
    }
}

TEST(ReceivedNameTest, LegitimateNamesAndTreesPass) {
    // Dots are refused only as a whole component, so "..a", "a.." and "..." pass.
    for (const char* name : {"a.jpg", "sub/a.jpg", "photos/sub/a.jpg", "a(2).txt", ".hidden", "..a",
                             "a..", "...", "x.tar.gz", "my file.txt", "sub\\a.jpg",
                             "\xc3\xa9t\xc3\xa9.png", "_$ZU$_", "a/b/c/d/e/f/g.bin"}) {
        EXPECT_EQ(RECEIVED_NAME_OK, checkReceivedName(name)) << "name: " << name;
        EXPECT_TRUE(isSafeReceivedName(name)) << "name: " << name;
    }
}

TEST(ReceivedNameTest, RefusalIsLoggedWithItsReason) {
    vesk_test::CapturedLog log;
    EXPECT_FALSE(isSafeReceivedName("a/../../x"));
    EXPECT_TRUE(log.contains("Refusing received content name \"a/../../x\": a '..' component"));
    // Visits the codes by number, so a fault placed after RECEIVED_NAME_PARENT_COMPONENT would
    // need a new upper bound here.
    for (int f = RECEIVED_NAME_OK; f <= RECEIVED_NAME_PARENT_COMPONENT; ++f) {
        EXPECT_STRNE("unknown fault", describeReceivedNameFault(static_cast<ReceivedNameFault>(f)));
    }
}
