// Interface records and the device, in the test's own namespace, which has
// nothing but lo.
#include "transport/base/NetworkDevice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/CapturedLog.h"

using namespace zU::Common;
using VESK::Common::Aggregate;
using VESK::Common::APPInfo;

TEST(NetworkDeviceTest, MacTextIsSixLowerCaseHexPairsOrEmptyForZeros) {
    // The bytes are chosen for the edges of hex printing: 0x02 and 0x0B must keep a leading zero,
    // and 0xFF must come out as ff, not sign-extended.
    const unsigned char hw[6] = {0x02, 0x1A, 0xFF, 0x00, 0x0B, 0xC3};
    EXPECT_EQ("02-1a-ff-00-0b-c3", formatMacAddress(hw));
    const unsigned char zeros[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ("", formatMacAddress(zeros));
    // With just the last byte set, the text must be complete, so the empty result depends on all
    // six bytes being zero.
    const unsigned char last[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ("00-00-00-00-00-01", formatMacAddress(last));
}

TEST(NetworkDeviceTest, OnlyWlanAndEthNamesAndKnownHardwareFamiliesAreListed) {
    // veth1, xwlan and seth pass because the name is searched for "wlan" or "eth" at any position,
    // not just at its start.
    for (const char* name : {"wlan0", "eth0", "veth1", "eth0:1", "xwlan", "ethernet", "seth"}) {
        EXPECT_TRUE(isListedInterfaceName(name)) << name;
    }
    // wl0 and et0 are one step short of a match, and WLAN0 shows that the search is
    // case-sensitive.
    for (const char* name : {"rmnet0", "p2p0", "usb0", "lo", "wl0", "et0", "WLAN0", ""}) {
        EXPECT_FALSE(isListedInterfaceName(name)) << name;
    }
    // kernelsUsableInterfaces in NetworkInterfacesTest.cpp accepts these same five families, so a
    // change to the set must be made there too.
    for (int family : {0, 1, 2, 6, 512}) EXPECT_TRUE(isListedHardwareFamily(family)) << family;
    for (int family : {3, 24, 768, 772, 776, 65534}) EXPECT_FALSE(isListedHardwareFamily(family)) << family;
}

TEST(NetworkDeviceTest, ADeviceWithOnlyLoopbackListsNothingAndIsNamedAfterTheHost) {
    NetworkDevice device;
    ASSERT_NE(nullptr, device.getNetworkInfo());
    EXPECT_EQ(0, device.getNetworkInfo()->size());
    EXPECT_TRUE(device.isMyDevice());
    char host[128] = {0};
    // gethostname need not terminate a name it cuts off. Passing one byte less than the zeroed
    // buffer leaves a final zero in place.
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    EXPECT_EQ(host, device.GetDeviceName());
    std::string name;
    EXPECT_EQ(1, device.GetDeviceName(name));
    EXPECT_EQ(host, name);
    EXPECT_TRUE(device.getConnectedMediaId().empty());
}

TEST(NetworkDeviceTest, ANamedDeviceIsNotEnumeratedAndAnEmptyNameIsReported) {
    vesk_test::CapturedLog log;
    NetworkDevice device("");
    EXPECT_FALSE(device.isMyDevice());
    EXPECT_EQ(0, device.getNetworkInfo()->size());
    // The preset text tells an untouched output from one set to empty: with result 0, out must
    // still read "kept".
    std::string out = "kept";
    EXPECT_EQ(0, device.GetDeviceName(out));
    EXPECT_EQ("kept", out);
    EXPECT_TRUE(log.contains("id is empty!"));
    std::string name = "peer";
    device.SetDeviceName(name);
    EXPECT_EQ(1, device.GetDeviceName(out));
    EXPECT_EQ("peer", out);
}

TEST(NetworkDeviceTest, TheDeviceOwnsItsListAndReplacesIt) {
    NetworkDevice device("peer");
    EXPECT_EQ(0, device.addNetworkInfo(new NetworkInfo("eth0")));
    EXPECT_EQ(1, device.getNetworkInfo()->size());
    // Ownership moves up in two steps: attach gives the records to the list and setNetworkInfo
    // gives the list to the device, so the test deletes nothing.
    Aggregate* other = new Aggregate();
    other->attach(new NetworkInfo("wlan0"));
    other->attach(new NetworkInfo("wlan1"));
    EXPECT_EQ(0, device.setNetworkInfo(other));  // the old list and its record go
    EXPECT_EQ(other, device.getNetworkInfo());
    // Passing the list already held must not free it, or the size of 2 expected next would be read
    // from freed memory.
    EXPECT_EQ(0, device.setNetworkInfo(other));  // the same list stays
    EXPECT_EQ(2, device.getNetworkInfo()->size());
}

TEST(NetworkInfoTest, ConstructorsSetTypeAndAppInfoAndCopiesOwnTheirAppInfo) {
    NetworkInfo plain("default");
    EXPECT_EQ("default", plain.getId());
    EXPECT_EQ(0, plain.networkType);
    EXPECT_EQ(nullptr, plain.appInfo);
    EXPECT_EQ("", plain.ip);
    EXPECT_EQ("", plain.broadcastAddr);
    EXPECT_EQ("", plain.macAddress);

    // The constructor with an address sets type 1, and for a null app it makes a default record
    // with version 3 instead of leaving the pointer null.
    NetworkInfo defaulted("default", "10.0.0.9", nullptr);
    EXPECT_EQ(1, defaulted.networkType);
    EXPECT_EQ("10.0.0.9", defaulted.ip);
    ASSERT_NE(nullptr, defaulted.appInfo);
    EXPECT_EQ(0, defaulted.appInfo->localAppID);
    EXPECT_EQ(3, defaulted.appInfo->version);

    APPInfo app;
    app.localAppID = 2;
    app.remoteAppID = 5;
    app.interactionType = 11;
    NetworkInfo target("default", "10.0.0.8", &app);
    ASSERT_NE(nullptr, target.appInfo);
    // The record holds a copy at another address, so the caller's app may change or go out of
    // scope afterwards.
    EXPECT_NE(&app, target.appInfo);
    EXPECT_EQ(5, target.appInfo->remoteAppID);

    NetworkInfo copy(target);
    ASSERT_NE(nullptr, copy.appInfo);
    EXPECT_NE(target.appInfo, copy.appInfo);
    EXPECT_EQ(11, copy.appInfo->interactionType);
    EXPECT_EQ("10.0.0.8", copy.ip);
    EXPECT_EQ(1, copy.networkType);

    // The target of this assignment has no app record yet, so one must be created. The assignment
    // from NetworkInfo("x") below goes the other way and must drop it.
    plain = target;
    ASSERT_NE(nullptr, plain.appInfo);
    EXPECT_NE(target.appInfo, plain.appInfo);
    EXPECT_EQ("10.0.0.8", plain.ip);
    plain = NetworkInfo("x");
    EXPECT_EQ(nullptr, plain.appInfo);
    EXPECT_EQ("x", plain.getId());
}

TEST(NetworkDeviceTest, ExecuteCommandReturnsTheWholeOutput) {
    NetworkDevice device("peer");
    // A fixed command line of the test's own.
    EXPECT_EQ("one\ntwo\n", device.executeCommand("printf 'one\\ntwo\\n'"));
    // 3000 characters without a newline show that the result depends neither on line ends nor on
    // the output fitting a small read buffer.
    const std::string longLine = device.executeCommand("head -c 3000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(std::string(3000, 'x'), longLine);
}
