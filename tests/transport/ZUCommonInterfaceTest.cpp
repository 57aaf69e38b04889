// The transport facade in the test's own namespace (only lo): the address
// blocks of the discovery sweeps, the device record it fills, and, with the
// whole transport up, the refusals of the transport's own type and the
// bring-up and tear-down of everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CapturedLog.h"
#include "transport/base/NetworkInfo.h"
#include "transport/facade/AddressSweep.h"
#include "transport/facade/LocalNetInfo.h"

using namespace zU::Common;
using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::LocalNetInfo;

namespace {

std::vector<std::string> block(const std::string& start, const std::string& end, int* result) {
    std::vector<std::string> out;
    *result = forEachAddressOfBlock(start, end, [&](const std::string& a) { out.push_back(a); });
    return out;
}

NetworkInfo* interfaceRecord(const std::string& name, const std::string& ip, const std::string& mac) {
    APPInfo app;
    app.localAppID = 5;
    NetworkInfo* info = new NetworkInfo(name, ip, &app);
    info->broadcastAddr = "10.231.7.255";
    info->macAddress = mac;
    return info;
}

}  // namespace

TEST(AddressSweep, TheBlockRunsTheFourthOctetInEveryThirdOctetStepUnderTheStartsFirstTwo) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        int result;
        std::vector<std::string> addresses;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"one row", "192.168.1.5", "192.168.1.7", 1, {"192.168.1.5", "192.168.1.6", "192.168.1.7"}, nullptr},
        {"one address", "10.231.7.9", "10.231.7.9", 1, {"10.231.7.9"}, nullptr},
        {"fourth octet start above its end in every row", "10.0.0.250", "10.0.2.3", 1, {}, nullptr},
        {"third octet start above its end", "10.0.2.1", "10.0.1.9", 1, {}, nullptr},
        {"two rows", "10.0.0.1", "10.0.1.2", 1, {"10.0.0.1", "10.0.0.2", "10.0.1.1", "10.0.1.2"}, nullptr},
        {"first two octets from the start", "10.1.0.1", "11.2.0.3", 1, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, nullptr},
        {"octet corners", "127.0.255.254", "127.0.255.255", 1, {"127.0.255.254", "127.0.255.255"}, nullptr},
        {"text after the end address", "10.231.7.1", "10.231.7.2 lab", 1, {"10.231.7.1", "10.231.7.2"}, nullptr},
        {"white space before an octet", " 10.231.7.1", "10.231.7. 2", 1, {"10.231.7.1", "10.231.7.2"}, nullptr},
        {"end of three octets", "192.168.1.5", "192.168.1", 0, {}, "End IP address error!"},
        {"empty start", "", "192.168.1.7", 0, {}, "Empty IP address"},
        {"empty end", "192.168.1.5", "", 0, {}, "Empty IP address"},
        {"start octet above 255", "10.0.256.1", "10.0.1.2", 0, {}, "Start IP address error!"},
        {"negative start octet", "10.0.0.-1", "10.0.0.2", 0, {}, "Start IP address error!"},
        {"end octet above 255", "10.0.0.1", "10.0.0.256", 0, {}, "End IP address error!"},
        {"digits beyond any integer", "10.0.0.1", "10.0.0.99999999999999999999999", 0, {}, "End IP address error!"},
        {"not a number", "host.local", "10.0.0.2", 0, {}, "Start IP address error!"},
        {"two dots in a row", "10..0.1", "10.0.0.2", 0, {}, "Start IP address error!"},
        // Octets are checked in order, each start octet before the end one.
        {"bad first end octet before a missing fourth start octet", "10.0.0", "300.0.0.1", 0, {},
         "End IP address error!"},
    };
    for (const Case& c : cases) {
        vesk_test::CapturedLog log;
        int result = -1;
        EXPECT_EQ(c.addresses, block(c.start, c.end, &result)) << c.name;
        EXPECT_EQ(c.result, result) << c.name;
        for (const char* w : {"Empty IP address", "Start IP address error!", "End IP address error!"}) {
            const bool expected = c.warning != nullptr && std::string(c.warning) == w;
            EXPECT_EQ(expected ? 1 : 0, log.count(w)) << c.name << ": " << w;
        }
    }
}

TEST(AddressSweep, TheLargestBlockIsEverySecondOctetPairOnce) {
    int result = -1;
    const std::vector<std::string> all = block("127.0.0.0", "127.0.255.255", &result);
    EXPECT_EQ(1, result);
    ASSERT_EQ(65536u, all.size());
    EXPECT_EQ("127.0.0.0", all.front());
    EXPECT_EQ("127.0.0.255", all[255]);
    EXPECT_EQ("127.0.1.0", all[256]);
    EXPECT_EQ("127.0.255.255", all.back());
}

TEST(LocalNetInfo, CopiesAreAppendedWithoutAppInfoAndOutliveTheirSource) {
    LocalNetInfo record;
    ASSERT_NE(nullptr, record.networkInfo);
    EXPECT_EQ(0, record.networkInfo->size());
    EXPECT_EQ("", record.deviceName);
    EXPECT_EQ(0, record.setLocalMediaInfo(nullptr));

    Aggregate* source = new Aggregate();
    source->attach(interfaceRecord("eth0", "10.231.7.1", "02-00-0a-e7-07-01"));
    source->attach(interfaceRecord("wlan0", "10.231.7.2", ""));
    EXPECT_EQ(2, record.setLocalMediaInfo(source));
    EXPECT_EQ(2, record.setLocalMediaInfo(source)) << "a second call appends again";
    delete source;

    ASSERT_EQ(4, record.networkInfo->size());
    for (int i = 0; i < 4; ++i) {
        NetworkInfo* info = dynamic_cast<NetworkInfo*>(record.networkInfo->item(i));
        ASSERT_NE(nullptr, info);
        const bool eth = i % 2 == 0;
        EXPECT_EQ(eth ? "eth0" : "wlan0", info->getId());
        EXPECT_EQ(eth ? "10.231.7.1" : "10.231.7.2", info->ip);
        EXPECT_EQ("10.231.7.255", info->broadcastAddr);
        EXPECT_EQ(eth ? "02-00-0a-e7-07-01" : "", info->macAddress);
        EXPECT_EQ(1, info->networkType);
        EXPECT_EQ(nullptr, info->appInfo);
    }
}
