// Every message of the local protocol against its documented layout: a
// default object and one with every field set to a distinct value are each
// compared byte for byte with a body built from the offset tables; each body
// is then read back into an object of the other state and must come out
// unchanged. Variable messages are checked against their size formulas.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "common/CapturedLog.h"
#include "server/ProtocolTestSupport.h"

using namespace VESK;
using vesk_test::Body;
using vesk_test::decode;
using vesk_test::encode;
using vesk_test::filledApp;
using vesk_test::filledAppAt;
using vesk_test::Layout;

namespace {

using MessagePtr = std::unique_ptr<ReqResBase>;

// A case holds builders rather than finished objects. MessagePtr is a unique_ptr and cannot be
// copied, while gtest copies its parameters, and the tests decode into the objects, so each test
// needs new ones. makeDefault must agree with defaultLayout and makeFilled with filledLayout; when
// a field is added, all the builders it touches have to change together.
struct MessageCase {
    const char* name;
    std::function<MessagePtr()> makeDefault;
    std::function<Body()> defaultLayout;
    std::function<MessagePtr()> makeFilled;
    std::function<Body()> filledLayout;
};

// Passed by name as makeDefault, so T needs a default constructor and must derive from ReqResBase
// for the pointer conversion to compile.
template <typename T>
MessagePtr make() {
    return MessagePtr(new T());
}

// The seven responses that carry only a result.
template <typename T>
MessageCase resultOnly(const char* name, int32_t action, int32_t result) {
    // The lambdas capture by value because they are stored in the case and run long after action
    // and result have gone out of scope. The body is two 32-bit integers, the action at 0 and the
    // result at 4. The default layout names no result, so the filled one needs a non-zero value to
    // differ from it.
    return {name, make<T>, [=] { return Layout(8).i32(0, action).bytes(); },
            [=] { return MessagePtr(new T(result)); },
            [=] { return Layout(8).i32(0, action).i32(4, result).bytes(); }};
}

// The two data status events share one layout.
template <typename T>
MessageCase dataStatus(const char* name, int32_t action, int32_t order) {
    // The address text takes the 16 bytes from 12 to 27, so the event type falls at 28 and the
    // 8-byte app info at 32, which ends the body at 40. The third app info value defaults to 3,
    // not 0, and therefore has to be spelled out even for an untouched object.
    return {name, make<T>, [=] { return Layout(40).i32(0, action).appInfo(32, 0, 0, 3, 0).bytes(); },
            [=] {
                // A raw pointer is used because the fields belong to T and cannot be reached
                // through a ReqResBase pointer. Ownership passes to the MessagePtr at the return.
                auto* m = new T();
                m->nResult = 6;
                m->nOrder = order;
                copyText(m->szPeerIP, "10.231.7.9");
                m->nEventType = 0x30010000u;
                m->appInfo = vesk_test::appInfo(3, 4, 2, 8);
                return MessagePtr(m);
            },
            [=] {
                return Layout(40)
                    .i32(0, action)
                    .i32(4, 6)
                    .i32(8, order)
                    .text(12, "10.231.7.9")
                    .u32(28, 0x30010000u)
                    .appInfo(32, 3, 4, 2, 8)
                    .bytes();
            }};
}

// No byte value occurs twice in the three sizes and the id, so a swapped byte order, a truncated
// size or two exchanged fields all change the encoded body. These values are repeated by hand in
// fileEventFrontAt; change both together.
void setFileEventFront(zU::Common::FileTransferEventHeader& h) {
    h.currentSize = 0x0102030405060708ull;
    h.totalSize = 0x1112131415161718ull;
    h.totalContentSize = 0x2122232425262728ull;
    h.id = 0x31323334u;
    h.fileIndex = 2;
    h.fileCount = 3;
    h.nEventType = 0x20004000u;
}

// The 40-byte header sits behind the action and the result, hence the start at 8: three 64-bit
// sizes up to 32, then four 32-bit fields up to 48. It returns the layout so that callers can
// chain the file name at 48.
Layout& fileEventFrontAt(Layout& l) {
    return l.u64(8, 0x0102030405060708ull)
        .u64(16, 0x1112131415161718ull)
        .u64(24, 0x2122232425262728ull)
        .u32(32, 0x31323334u)
        .u32(36, 2)
        .u32(40, 3)
        .u32(44, 0x20004000u);
}

// Action ids and offsets are written as literals in the layouts, while the objects are set through
// the named constants. That is deliberate redundancy: renumbering a constant such as
// ACT_CANCEL_RECEIVE makes a case fail instead of changing both sides at once.
std::vector<MessageCase> allMessages() {
    std::vector<MessageCase> cases;

    // ---- requests

    cases.push_back({"RegisterReq", make<RegisterReq>, [] { return Layout(270).i32(0, 1).bytes(); },
                     [] {
                         // The name field takes 260 bytes from 8, so the two one-byte flags follow
                         // at 268 and 269. They get different values, 2 and 3, so that exchanging
                         // them would show.
                         auto* m = new RegisterReq();
                         m->nInteractionType = 5;
                         copyText(m->szName, "demo");
                         m->fDeviceChangeCallBack = 2;
                         m->fAppChangeCallBack = 3;
                         return MessagePtr(m);
                     },
                     [] { return Layout(270).i32(0, 1).i32(4, 5).text(8, "demo").u8(268, 2).u8(269, 3).bytes(); }});

    // The default carries 1026 at 4, so the filled object uses 0 there to differ from it.
    // ACT_SOCKET_CLOSED must come out as -1, which also checks that a negative action id keeps its
    // sign.
    cases.push_back({"UnregisterReq", make<UnregisterReq>, [] { return Layout(8).i32(0, 2).i32(4, 1026).bytes(); },
                     [] { return MessagePtr(new UnregisterReq(ACT_SOCKET_CLOSED, 0)); },
                     [] { return Layout(8).i32(0, -1).bytes(); }});

    // A default object has action 6 and a transfer id with all bits set. The filled one moves to
    // action 11, and its id 0xA1B2C3D4 has the top bit set, so it would not survive a field
    // limited to positive signed values.
    cases.push_back({"FileTransferCtrlReq", make<FileTransferCtrlReq>,
                     [] { return Layout(8).i32(0, 6).u32(4, 0xFFFFFFFFu).bytes(); },
                     [] {
                         auto* m = new FileTransferCtrlReq();
                         m->nActionID = ACT_CANCEL_RECEIVE;
                         m->nTransferID = 0xA1B2C3D4u;
                         return MessagePtr(m);
                     },
                     [] { return Layout(8).i32(0, 11).u32(4, 0xA1B2C3D4u).bytes(); }});

    // With no files the body is 4 for the action, 4 for the count, 304 for the app, 8 for the app
    // info and 4 for the priority, 324 in all. The paths are inserted between the count and the
    // app, so everything after them moves with the count.
    cases.push_back({"SendFileReq", make<SendFileReq>,
                     [] { return Layout(324).i32(0, 13).defaultApp(8).appInfo(312, 0, 0, 3, 0).bytes(); },
                     [] {
                         auto* m = new SendFileReq(ACT_SEND_FILE_UDP);
                         const char* names[] = {"/sdcard/a.txt", "/sdcard/dir"};
                         m->setFileNames(names, 2);
                         m->interApp = filledApp(1);
                         m->appInfo = vesk_test::appInfo(2, 5, 3, 7);
                         m->nPriority = 9;
                         return MessagePtr(m);
                     },
                     [] {
                         // Two paths of 260 bytes add 520 to the fixed 324, giving 844. The app
                         // moves from 8 to 528, the app info from 312 to 832 and the priority from
                         // 320 to 840.
                         Layout l(844);
                         l.i32(0, 51).i32(4, 2).text(8, "/sdcard/a.txt").text(268, "/sdcard/dir");
                         filledAppAt(l, 528, 1);
                         return l.appInfo(832, 2, 5, 3, 7).i32(840, 9).bytes();
                     }});

    // The fields are packed without padding: the directory ends at 264, three flag bytes follow,
    // and the 32-bit frequency starts at the odd offset 267. A struct copied with natural
    // alignment would not match this.
    cases.push_back({"SetReceiveOptionReq", make<SetReceiveOptionReq>, [] { return Layout(271).i32(0, 15).bytes(); },
                     [] {
                         auto* m = new SetReceiveOptionReq();
                         copyText(m->szDirectory, "/sdcard/in");
                         m->fReceiveFileCallBack = 1;
                         m->fReceiveDataCallBack = 2;
                         m->fRenamed = 3;
                         m->nFileInfoFreq = 25;
                         return MessagePtr(m);
                     },
                     [] {
                         return Layout(271).i32(0, 15).text(4, "/sdcard/in").u8(264, 1).u8(265, 2).u8(266, 3).i32(267, 25).bytes();
                     }});

    cases.push_back({"BroadcastReq", make<BroadcastReq>,
                     [] { return Layout(313).i32(0, 16).defaultApp(4).bytes(); },
                     [] {
                         auto* m = new BroadcastReq();
                         m->interApp = filledApp(2);
                         m->fMulticast = 1;
                         // The vector returned by payload lives only until the end of this
                         // statement, so the pointer given to setData is good for the duration of
                         // the call and no longer.
                         m->setData(vesk_test::payload(3).data(), 3);
                         return MessagePtr(m);
                     },
                     [] {
                         // The app ends at 308, the flag takes one byte, the length stands at 309
                         // and the payload starts at 313. Three payload bytes make 316.
                         Layout l(316);
                         filledAppAt(l.i32(0, 16), 4, 2).u8(308, 1).i32(309, 3);
                         return vesk_test::payloadAt(l, 313, 3).bytes();
                     }});

    // The body is nothing but the action id, so the only way to get a filled state that differs
    // from the default is to change the id itself. This also shows that the writer takes the id
    // from the field and not from a constant.
    cases.push_back({"GetLocalNetworkDeviceReq", make<GetLocalNetworkDeviceReq>,
                     [] { return Layout(4).i32(0, 17).bytes(); },
                     [] {
                         auto* m = new GetLocalNetworkDeviceReq();
                         m->nActionID = 0x11223344;
                         return MessagePtr(m);
                     },
                     [] { return Layout(4).i32(0, 0x11223344).bytes(); }});

    cases.push_back({"SearchAppReq", make<SearchAppReq>, [] { return Layout(4).i32(0, 44).bytes(); },
                     [] {
                         auto* m = new SearchAppReq();
                         m->nActionID = 0x55667788;
                         return MessagePtr(m);
                     },
                     [] { return Layout(4).i32(0, 0x55667788).bytes(); }});

    // The confirm flag starts as 1 and the timeout as 40, so the filled object uses 0 and 40000.
    // The second value does not fit in a signed 16-bit field, which would reveal a narrowed write.
    cases.push_back({"SendDataReq", make<SendDataReq>,
                     [] { return Layout(317).i32(0, 18).defaultApp(4).u8(308, 1).i32(309, 40).bytes(); },
                     [] {
                         auto* m = new SendDataReq();
                         m->interApp = filledApp(3);
                         m->fConfirm = 0;
                         m->nTimeout = 40000;
                         m->setData(vesk_test::payload(10).data(), 10);
                         return MessagePtr(m);
                     },
                     [] {
                         // The timeout at 309 comes before the length at 313, so the payload
                         // starts four bytes later than in the messages that have only a flag
                         // there: 317 plus 10 bytes gives 327.
                         Layout l(327);
                         filledAppAt(l.i32(0, 18), 4, 3).i32(309, 40000).i32(313, 10);
                         return vesk_test::payloadAt(l, 317, 10).bytes();
                     }});

    // Laid out like BroadcastReq, with one flag at 308, but here the flag defaults to 1. The
    // filled state therefore clears it, and its layout sets nothing at that byte.
    cases.push_back({"SendUDPDataReq", make<SendUDPDataReq>,
                     [] { return Layout(313).i32(0, 48).defaultApp(4).u8(308, 1).bytes(); },
                     [] {
                         auto* m = new SendUDPDataReq();
                         m->interApp = filledApp(4);
                         m->fAcknowledge = 0;
                         m->setData(vesk_test::payload(4).data(), 4);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(317);
                         filledAppAt(l.i32(0, 48), 4, 4).i32(309, 4);
                         return vesk_test::payloadAt(l, 313, 4).bytes();
                     }});

    cases.push_back({"RefreshAppReq", make<RefreshAppReq>, [] { return Layout(5).i32(0, 49).bytes(); },
                     [] {
                         auto* m = new RefreshAppReq();
                         m->fCheckPeers = 1;
                         return MessagePtr(m);
                     },
                     [] { return Layout(5).i32(0, 49).u8(4, 1).bytes(); }});

    // There is no flag between the app and the length, so the length is at 308 and the payload at
    // 312, one byte earlier than in SendUDPDataReq.
    cases.push_back({"SendUDPHugeDataReq", make<SendUDPHugeDataReq>,
                     [] { return Layout(312).i32(0, 50).defaultApp(4).bytes(); },
                     [] {
                         auto* m = new SendUDPHugeDataReq();
                         m->interApp = filledApp(5);
                         m->setData(vesk_test::payload(8).data(), 8);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(320);
                         filledAppAt(l.i32(0, 50), 4, 5).i32(308, 8);
                         return vesk_test::payloadAt(l, 312, 8).bytes();
                     }});

    // Two flags stand side by side at 308 and 309, which moves the length to 310 and the payload
    // to 314. The default has 1 and 0, the filled object 0 and 1, so writing them in the wrong
    // order fails in both states.
    cases.push_back({"AsynSendDataReq", make<AsynSendDataReq>,
                     [] { return Layout(314).i32(0, 53).defaultApp(4).u8(308, 1).bytes(); },
                     [] {
                         auto* m = new AsynSendDataReq();
                         m->interApp = filledApp(6);
                         m->fConfirm = 0;
                         m->fNotifyStatus = 1;
                         m->setData(vesk_test::payload(6).data(), 6);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(320);
                         filledAppAt(l.i32(0, 53), 4, 6).u8(309, 1).i32(310, 6);
                         return vesk_test::payloadAt(l, 314, 6).bytes();
                     }});

    // ---- responses

    cases.push_back(resultOnly<UnregisterRes>("UnregisterRes", 2, 1));
    cases.push_back(resultOnly<SetReceiveOptionRes>("SetReceiveOptionRes", 15, 1));
    cases.push_back(resultOnly<BroadcastRes>("BroadcastRes", 16, 1));
    // The constant is used both for the object and for its expected body, so this case checks
    // where the result goes but does not fix the number behind RESULT_SEND_TIMEOUT.
    cases.push_back(resultOnly<SendDataRes>("SendDataRes", 18, RESULT_SEND_TIMEOUT));
    cases.push_back(resultOnly<SendUDPDataRes>("SendUDPDataRes", 48, 1));
    cases.push_back(resultOnly<RefreshAppRes>("RefreshAppRes", 49, 1));
    cases.push_back(resultOnly<SendUDPHugeDataRes>("SendUDPHugeDataRes", 50, 1));

    // The app id defaults to 1026 and not to 0, the same value the default UnregisterReq carries.
    // The filled object sets -1 to check the sign.
    cases.push_back({"RegisterRes", make<RegisterRes>, [] { return Layout(12).i32(0, 1).i32(4, 1026).bytes(); },
                     [] {
                         auto* m = new RegisterRes();
                         m->nAppID = -1;
                         m->nResult = 1;
                         return MessagePtr(m);
                     },
                     [] { return Layout(12).i32(0, 1).i32(4, -1).i32(8, 1).bytes(); }});

    // The response starts with action 9, whereas the matching request starts with 6. The
    // constructor argument replaces it, and ACT_CANCEL_SEND must be written as 12.
    cases.push_back({"FileTransferCtrlRes", make<FileTransferCtrlRes>,
                     [] { return Layout(12).i32(0, 9).u32(4, 0xFFFFFFFFu).bytes(); },
                     [] {
                         auto* m = new FileTransferCtrlRes(ACT_CANCEL_SEND);
                         m->nTransferID = 77;
                         m->nResult = 1;
                         return MessagePtr(m);
                     },
                     [] { return Layout(12).i32(0, 12).u32(4, 77).i32(8, 1).bytes(); }});

    // One class answers both ways of sending a file: without an argument the action is 13, with
    // ACT_SEND_FILE_UDP it is 51.
    cases.push_back({"SendFileRes", make<SendFileRes>, [] { return Layout(12).i32(0, 13).bytes(); },
                     [] {
                         auto* m = new SendFileRes(ACT_SEND_FILE_UDP);
                         m->nTransferID = 0x01020304u;
                         m->nResult = 1;
                         return MessagePtr(m);
                     },
                     [] { return Layout(12).i32(0, 51).u32(4, 0x01020304u).i32(8, 1).bytes(); }});

    // The file name fills 48 to 307, the app 308 to 611 and the app info 612 to 619. The last 8 of
    // the 628 bytes are reserved. ReceiveFileRes has the same size but the opposite order of app
    // and app info, so the two layouts cannot be shared.
    cases.push_back({"SendFileStatusRes", make<SendFileStatusRes>,
                     [] { return Layout(628).i32(0, 14).defaultApp(308).appInfo(612, 0, 0, 3, 0).bytes(); },
                     [] {
                         auto* m = new SendFileStatusRes();
                         zU::Common::FileTransferEventHeader h;
                         setFileEventFront(h);
                         m->nResult = 4;
                         // The header covers bytes 8 to 47 only. The result in front of it and the
                         // name behind it have to be set separately.
                         m->setEventHeader(h);
                         copyText(m->szFileName, "photo.jpg");
                         m->interApp = filledApp(7);
                         m->appInfo = vesk_test::appInfo(1, 2, 3, 4);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(628);
                         fileEventFrontAt(l.i32(0, 14).i32(4, 4)).text(48, "photo.jpg");
                         return filledAppAt(l, 308, 7).appInfo(612, 1, 2, 3, 4).bytes();
                     }});

    // Here the app info comes first, at 308, and the app follows at 316. Both orders end at 620,
    // so the total size alone would not reveal a mix-up with SendFileStatusRes.
    cases.push_back({"ReceiveFileRes", make<ReceiveFileRes>,
                     [] { return Layout(628).i32(0, 19).appInfo(308, 0, 0, 3, 0).defaultApp(316).bytes(); },
                     [] {
                         auto* m = new ReceiveFileRes();
                         zU::Common::FileTransferEventHeader h;
                         setFileEventFront(h);
                         m->nResult = 4;
                         m->setEventHeader(h);
                         copyText(m->szFileName, "photo.jpg");
                         m->appInfo = vesk_test::appInfo(1, 2, 3, 4);
                         m->interApp = filledApp(7);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(628);
                         fileEventFrontAt(l.i32(0, 19).i32(4, 4)).text(48, "photo.jpg").appInfo(308, 1, 2, 3, 4);
                         return filledAppAt(l, 316, 7).bytes();
                     }});

    // The kind at 8 pushes the app to 12, four bytes further than in the response that has only a
    // result before it would need. The length is then at 316 and the payload at 320.
    cases.push_back({"ReceiveDataRes", make<ReceiveDataRes>,
                     [] { return Layout(320).i32(0, 20).defaultApp(12).bytes(); },
                     [] {
                         auto* m = new ReceiveDataRes();
                         m->nResult = 9;
                         m->nKind = 0x8101;
                         m->interApp = filledApp(8);
                         m->setData(vesk_test::payload(5).data(), 5);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(325);
                         filledAppAt(l.i32(0, 20).i32(4, 9).i32(8, 0x8101), 12, 8).i32(316, 5);
                         return vesk_test::payloadAt(l, 320, 5).bytes();
                     }});

    // The device name takes 64 bytes from 4, the entry count is at 68 and the entries start at 72.
    // The result comes last, so its offset depends on the count: 72 without entries, 122 with one.
    cases.push_back({"GetLocalNetworkDeviceRes", make<GetLocalNetworkDeviceRes>,
                     [] { return Layout(76).i32(0, 17).bytes(); },
                     [] {
                         auto* m = new GetLocalNetworkDeviceRes();
                         copyText(m->szDeviceName, "host");
                         m->allocateEntries(1);
                         copyText(m->pEntries[0].szIP, "10.231.7.2");
                         copyText(m->pEntries[0].szBroadcast, "10.231.7.255");
                         copyText(m->pEntries[0].szMac, "02-00-00-00-00-02");
                         m->nResult = 1;
                         return MessagePtr(m);
                     },
                     [] {
                         // One entry is 50 bytes: address 16, broadcast address 16 and hardware
                         // address 18. Starting at 72, these land at 72, 88 and 104, and the
                         // result follows at 122, for a total of 126.
                         return Layout(126)
                             .i32(0, 17)
                             .text(4, "host")
                             .i32(68, 1)
                             .text(72, "10.231.7.2")
                             .text(88, "10.231.7.255")
                             .text(104, "02-00-00-00-00-02")
                             .i32(122, 1)
                             .bytes();
                     }});

    // As with the device list, the result stands after the variable part. Two apps of 304 bytes
    // start at 8 and 312, which moves the result from 8 to 616 and the end to 620.
    cases.push_back({"SearchAppRes", make<SearchAppRes>, [] { return Layout(12).i32(0, 44).bytes(); },
                     [] {
                         auto* m = new SearchAppRes();
                         m->allocateApps(2);
                         m->pInterApp[0] = filledApp(9);
                         m->pInterApp[1] = filledApp(10);
                         m->nResult = 1;
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(620);
                         l.i32(0, 44).i32(4, 2);
                         filledAppAt(l, 8, 9);
                         filledAppAt(l, 312, 10);
                         return l.i32(616, 1).bytes();
                     }});

    // The event type is set through APP_CHANGE_REMOVED but expected as the literal 2, so the
    // number behind the constant is part of the check.
    cases.push_back({"InterAppChangeRes", make<InterAppChangeRes>,
                     [] { return Layout(316).i32(0, 45).defaultApp(12).bytes(); },
                     [] {
                         auto* m = new InterAppChangeRes();
                         m->nResult = 3;
                         m->nEventType = APP_CHANGE_REMOVED;
                         m->interApp = filledApp(11);
                         return MessagePtr(m);
                     },
                     [] {
                         Layout l(316);
                         return filledAppAt(l.i32(0, 45).i32(4, 3).i32(8, 2), 12, 11).bytes();
                     }});

    // The two cases pass different order values, and the second one is negative, so the shared
    // layout is exercised with both signs.
    cases.push_back(dataStatus<SendUDPDataStatusRes>("SendUDPDataStatusRes", 52, 0x1234));
    cases.push_back(dataStatus<SendTCPDataStatusRes>("SendTCPDataStatusRes", 54, -1));
    return cases;
}

// gtest finds this overload through the namespace of MessageCase, so it has to stay beside the
// type. Without it a failing parameter would be printed as a dump of raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageLayoutTest : public ::testing::TestWithParam<MessageCase> {};

// encode hands back the body and stores the reported byte count in written. Comparing the two
// catches a message whose writer and size disagree even when the bytes are right.
TEST_P(MessageLayoutTest, DefaultObjectWritesDocumentedDefaults) {
    const MessageCase& c = GetParam();
    MessagePtr m = c.makeDefault();
    unsigned int written = 0;
    const Body body = encode(*m, &written);
    EXPECT_EQ(c.defaultLayout(), body);
    EXPECT_EQ(body.size(), written);
}

TEST_P(MessageLayoutTest, EveryFieldLandsAtItsOffset) {
    const MessageCase& c = GetParam();
    MessagePtr m = c.makeFilled();
    unsigned int written = 0;
    const Body body = encode(*m, &written);
    EXPECT_EQ(c.filledLayout(), body);
    EXPECT_EQ(body.size(), written);
}

// A null buffer turns GetBuffer into a size query. It must give the same number as GetSize,
// including the variable part, which is why the filled object is used.
TEST_P(MessageLayoutTest, GetBufferWithoutBufferOnlyReportsTheSize) {
    const MessageCase& c = GetParam();
    MessagePtr m = c.makeFilled();
    EXPECT_EQ(c.filledLayout().size(), m->GetBuffer(nullptr));
    EXPECT_EQ(c.filledLayout().size(), m->GetSize());
}

// Both directions are needed. Reading defaults into a filled object shows fields that decode
// leaves alone and payloads it fails to drop; reading a filled body into a new object shows fields
// it does not read. Comparing encoded bodies covers all written fields without an equality
// operator on each class.
TEST_P(MessageLayoutTest, BodyReadBackIntoAnotherObjectComesOutUnchanged) {
    const MessageCase& c = GetParam();
    MessagePtr filled = c.makeFilled();
    decode(*filled, c.defaultLayout());
    EXPECT_EQ(c.defaultLayout(), encode(*filled)) << "every field must be replaced by the body's";

    MessagePtr fresh = c.makeDefault();
    decode(*fresh, c.filledLayout());
    EXPECT_EQ(c.filledLayout(), encode(*fresh));
}

// The case name becomes part of the test name, so it must be unique in the list and consist of
// letters, digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(AllMessages, MessageLayoutTest, ::testing::ValuesIn(allMessages()),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// ---- size formulas of the variable messages

struct VariableCase {
    // The fixed part is the size at count 0, and width is the number of bytes each further item
    // adds. For SendFileReq these are 324 and 260, so three files give 1104.
    const char* name;
    unsigned int fixed;
    unsigned int width;
    size_t countOffset;  // where the count field sits, given the count (the trailing result moves)
    std::function<MessagePtr(int32_t)> make;
};

template <typename T>
VariableCase payloadCase(const char* name, unsigned int fixed) {
    // Payload items are single bytes, and in these messages the 32-bit length is the last field of
    // the fixed part, directly before the payload. Its offset is thus fixed - 4, for example 317 -
    // 4 = 313 for SendDataReq. A message with a field after the payload cannot use this helper.
    return {name, fixed, 1, fixed - 4, [](int32_t n) {
                auto* m = new T();
                m->setData(vesk_test::payload(static_cast<size_t>(n)).data(), n);
                return MessagePtr(m);
            }};
}

// The two lists with a trailing result and the file request spell out their count offset, because
// their fixed part does not end with the count.
std::vector<VariableCase> variableMessages() {
    return {
        {"SendFileReq", 324, 260, 4,
         [](int32_t n) {
             auto* m = new SendFileReq();
             // All n pointers refer to the same literal, which is enough since only the number of
             // paths matters here. For n = 0 the vector is empty and data() may be null, so
             // setFileNames is also called with no usable array.
             std::vector<const char*> names(static_cast<size_t>(n), "/sdcard/f");
             m->setFileNames(names.data(), n);
             return MessagePtr(m);
         }},
        payloadCase<BroadcastReq>("BroadcastReq", 313),
        payloadCase<SendDataReq>("SendDataReq", 317),
        payloadCase<SendUDPDataReq>("SendUDPDataReq", 313),
        payloadCase<SendUDPHugeDataReq>("SendUDPHugeDataReq", 312),
        payloadCase<AsynSendDataReq>("AsynSendDataReq", 314),
        payloadCase<ReceiveDataRes>("ReceiveDataRes", 320),
        {"SearchAppRes", 12, 304, 4,
         [](int32_t n) {
             auto* m = new SearchAppRes();
             m->allocateApps(n);
             return MessagePtr(m);
         }},
        {"GetLocalNetworkDeviceRes", 76, 50, 68,
         [](int32_t n) {
             auto* m = new GetLocalNetworkDeviceRes();
             m->allocateEntries(n);
             return MessagePtr(m);
         }},
    };
}

void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }

class VariableSizeTest : public ::testing::TestWithParam<VariableCase> {};

TEST_P(VariableSizeTest, SizeIsFixedPartPlusCountTimesWidth) {
    const VariableCase& c = GetParam();
    // Zero checks the bare fixed part. At 252 the item count still fits in one byte, but
    // SendFileReq reaches 324 + 252 * 260 = 65844 bytes, more than a 16-bit size can hold.
    for (int32_t n : {0, 1, 2, 7, 252}) {
        MessagePtr m = c.make(n);
        const unsigned int want = c.fixed + c.width * static_cast<unsigned int>(n);
        EXPECT_EQ(want, m->GetSize()) << "n=" << n;
        unsigned int written = 0;
        const Body body = encode(*m, &written);
        EXPECT_EQ(want, written) << "n=" << n;
        // The expected count is built with the same Layout helper as the bodies, so the four bytes
        // are compared in the protocol's own byte order whatever the host uses.
        Layout count(4);
        count.i32(0, n);
        EXPECT_EQ(count.bytes(), Body(body.begin() + c.countOffset, body.begin() + c.countOffset + 4)) << "n=" << n;
    }
}

// Reading three items and then one into the same object must leave one. If decode appended,
// SendFileReq would end with four paths and 1364 bytes instead of 584.
TEST_P(VariableSizeTest, SecondBodyReplacesTheVariablePartInsteadOfAddingToIt) {
    const VariableCase& c = GetParam();
    MessagePtr three = c.make(3);
    MessagePtr one = c.make(1);
    MessagePtr m = c.make(0);
    decode(*m, encode(*three));
    decode(*m, encode(*one));
    EXPECT_EQ(encode(*one), encode(*m));
}

INSTANTIATE_TEST_SUITE_P(VariableMessages, VariableSizeTest, ::testing::ValuesIn(variableMessages()),
                         [](const ::testing::TestParamInfo<VariableCase>& info) { return std::string(info.param.name); });

// ---- single behaviours

TEST(ProtocolMessagesTest, SizesOfTheSharedRecordsHoldOnEveryTarget) {
    // The offsets in the layouts rest on these widths. The app record is 260 + 4 + 4 + 16 + 18 + 1
    // + 1 = 304, so compiler padding or a widened field would fail here first, with a clearer
    // message than a body mismatch.
    EXPECT_EQ(304u, sizeof(InteractionApp));
    EXPECT_EQ(8u, sizeof(Common::APPInfo));
    EXPECT_EQ(50u, sizeof(NetworkDeviceEntry));
    EXPECT_EQ(40u, sizeof(zU::Common::FileTransferEventHeader));
}

TEST(ProtocolMessagesTest, InteractionAppDefaultsToLoopbackAddressAndEmptyTexts) {
    InteractionApp a;
    EXPECT_STREQ("", a.szName);
    EXPECT_EQ(0, a.nAppID);
    EXPECT_EQ(0, a.nInteractionType);
    EXPECT_STREQ("127.0.0.1", a.szIP);
    // The default address has 9 characters, so bytes 9 to 15 hold its terminator and the unused
    // rest. They must be zero too, because a string comparison stops at the first terminator and
    // would miss leftovers behind it.
    EXPECT_EQ(Body(7, 0), Body(reinterpret_cast<uint8_t*>(a.szIP) + 9, reinterpret_cast<uint8_t*>(a.szIP) + 16));
    EXPECT_EQ(Body(18, 0), Body(reinterpret_cast<uint8_t*>(a.szMac), reinterpret_cast<uint8_t*>(a.szMac) + 18));
    EXPECT_EQ(0, a.fLocalDevice);
}

// The source arrays are filled to the last byte, so they are not valid C strings. Copying has to
// stop at the field width and terminate: 260 bytes give 259 characters, 16 give 15 and 18 give 17.
TEST(ProtocolMessagesTest, InteractionAppCopyCutsTextsWithoutNulToWidthLessOne) {
    InteractionApp source;
    memset(source.szName, 'n', sizeof source.szName);
    memset(source.szIP, '1', sizeof source.szIP);
    memset(source.szMac, 'm', sizeof source.szMac);
    source.pad = 0x5A;

    InteractionApp copy(source);
    EXPECT_EQ(std::string(259, 'n'), copy.szName);
    EXPECT_EQ(std::string(15, '1'), copy.szIP);
    EXPECT_EQ(std::string(17, 'm'), copy.szMac);
    // The pad byte is not carried over: the source holds 0x5A and the copy must hold 0.
    EXPECT_EQ(0, copy.pad);

    InteractionApp assigned;
    assigned = source;
    EXPECT_EQ(std::string(259, 'n'), assigned.szName);
    // Self-assignment must keep the text. An operator that cleared the target before copying would
    // destroy its own source here.
    assigned = assigned;
    EXPECT_EQ(std::string(259, 'n'), assigned.szName);
}

// This writes straight from the unterminated arrays, without the copy constructor in between, so
// the cut has to happen in the encoder itself. The stray pad value 0x77 must not reach the body
// either.
TEST(ProtocolMessagesTest, TextFieldWithoutNulInMemoryIsWrittenCutAndTerminated) {
    SendDataReq m;
    memset(m.interApp.szName, 'x', sizeof m.interApp.szName);
    memset(m.interApp.szIP, '9', sizeof m.interApp.szIP);
    memset(m.interApp.szMac, 'f', sizeof m.interApp.szMac);
    m.interApp.pad = 0x77;
    const Body body = encode(m);
    Layout want(317);
    want.i32(0, 18).app(4, std::string(259, 'x'), 0, 0, std::string(15, '9'), std::string(17, 'f'), 0);
    want.u8(308, 1).i32(309, 40);
    EXPECT_EQ(want.bytes(), body);
}

// The field is 64 bytes wide, which leaves room for 63 characters and the terminator. The count at
// 68 must stay untouched by the seven characters that do not fit.
TEST(ProtocolMessagesTest, DeviceNameOfSeventyCharactersIsSentAsItsFirstSixtyThree) {
    GetLocalNetworkDeviceRes m;
    copyText(m.szDeviceName, std::string(70, 'h'));
    const Body body = encode(m);
    EXPECT_EQ(Layout(76).i32(0, 17).text(4, std::string(63, 'h')).bytes(), body);
}

TEST(ProtocolMessagesTest, FileEventFrontIsCopiedFieldForField) {
    zU::Common::FileTransferEventHeader h;
    setFileEventFront(h);
    uint8_t raw[40];
    h.encode(raw);
    // fileEventFrontAt uses offsets within a whole message, where the header begins at 8. The
    // layout is therefore 48 bytes long, and its first 8 are skipped when comparing with the bare
    // 40-byte header.
    Layout want(48);
    fileEventFrontAt(want);
    EXPECT_EQ(Body(want.bytes().begin() + 8, want.bytes().end()), Body(raw, raw + 40));

    // The header goes from raw bytes to a struct, into a message and out again, and is then
    // compared with the original. A field lost at any of these steps shows up in the checks below.
    const zU::Common::FileTransferEventHeader back = zU::Common::FileTransferEventHeader::decode(raw);
    SendFileStatusRes send;
    send.setEventHeader(back);
    const zU::Common::FileTransferEventHeader again = send.eventHeader();
    EXPECT_EQ(h.currentSize, again.currentSize);
    EXPECT_EQ(h.totalSize, again.totalSize);
    EXPECT_EQ(h.totalContentSize, again.totalContentSize);
    EXPECT_EQ(h.id, again.id);
    EXPECT_EQ(h.fileIndex, again.fileIndex);
    EXPECT_EQ(h.fileCount, again.fileCount);
    EXPECT_EQ(h.nEventType, again.nEventType);
}

TEST(ProtocolMessagesTest, FileEventsIgnoreTheReservedBytesOnReadAndWriteThemAsZero) {
    for (int action : {14, 19}) {
        Layout body(628);
        // In both messages the named fields end at 620, so the marker covers exactly the reserved
        // tail. Decoding must accept it, and encoding must not echo it back.
        body.i32(0, action).fill(620, 8, 0xAB);
        // The casts give both branches the type ReqResBase*; pointers to two sibling classes have
        // no common type that the conditional operator could pick.
        MessagePtr m(action == 14 ? static_cast<ReqResBase*>(new SendFileStatusRes())
                                  : static_cast<ReqResBase*>(new ReceiveFileRes()));
        decode(*m, body);
        const Body out = encode(*m);
        // Stop here on a wrong size, because the next line forms iterators at 620 and would run
        // past a shorter body.
        ASSERT_EQ(628u, out.size());
        EXPECT_EQ(Body(8, 0), Body(out.begin() + 620, out.end())) << action;
    }
}

// A new object carries action 6, so reading 11 back proves that decode overwrites the id. One
// class serves several control actions and depends on this to tell them apart.
TEST(ProtocolMessagesTest, TransferControlTakesItsActionIdFromTheBody) {
    FileTransferCtrlReq m;
    decode(m, Layout(8).i32(0, 11).u32(4, 42));
    EXPECT_EQ(11, m.nActionID);
    EXPECT_EQ(42u, m.nTransferID);
}

TEST(ProtocolMessagesTest, SendFilePathWithoutNulArrivesTerminatedAtByte259) {
    // One path makes 324 + 260 = 584 bytes, with the app at 268, the app info at 572 and the
    // priority at 580. The path is 260 times the same letter with no terminator, so a reader that
    // trusts the text would run on into the app.
    Layout body(584);
    body.i32(0, 13).i32(4, 1).fill(8, 260, 'p').defaultApp(268).appInfo(572, 1, 2, 3, 4).i32(580, 5);
    SendFileReq m;
    decode(m, body);
    // These two must be fatal assertions, since the following lines dereference the path array.
    ASSERT_EQ(1, m.nFileCount);
    ASSERT_NE(nullptr, m.pstrFileName);
    EXPECT_EQ(std::string(259, 'p'), m.pstrFileName[0]);
    EXPECT_EQ(0, m.pstrFileName[0][259]);
    // The last app info value and the priority lie behind the path, so they come out right only if
    // the full 260 bytes were consumed.
    EXPECT_EQ(4, m.appInfo.interactionType);
    EXPECT_EQ(5, m.nPriority);
}

TEST(ProtocolMessagesTest, PayloadOfLengthZeroIsHeldAsNoPayload) {
    // These are the request ids whose bodies end in a payload. Encoding and reading back an empty
    // one must not add to the size.
    for (int32_t action : {16, 18, 48, 50, 53}) {
        MessagePtr m(createRequest(action));
        ASSERT_NE(nullptr, m);
        const unsigned int fixed = m->GetSize();
        decode(*m, encode(*m));
        EXPECT_EQ(fixed, m->GetSize()) << action;
    }
    // The object first holds three bytes, 320 in total. Reading a body with length 0 must release
    // that state completely: null pointer, length 0 and size back to 317, not the old data with a
    // new length.
    SendDataReq m;
    m.setData("abc", 3);
    decode(m, Layout(317).i32(0, 18).defaultApp(4));
    EXPECT_EQ(nullptr, m.pData);
    EXPECT_EQ(0, m.nDataLen);
    EXPECT_EQ(317u, m.GetSize());
}

// The factory picks the class from the id but does not store the id: 9 to 12 give an object with
// action 6, and 51 gives one with 13. The requested id arrives only when a body is decoded.
TEST(ProtocolMessagesTest, RequestFactoryMakesTheClassOfEveryRequestId) {
    struct IdCase {
        int32_t id;
        int32_t constructorID;  // what a refused body leaves
        unsigned int defaultSize;
    };
    const IdCase ids[] = {{1, 1, 270},   {2, 2, 8},     {9, 6, 8},     {10, 6, 8},    {11, 6, 8},   {12, 6, 8},
                          {13, 13, 324}, {15, 15, 271}, {16, 16, 313}, {17, 17, 4},   {18, 18, 317}, {44, 44, 4},
                          {48, 48, 313}, {49, 49, 5},   {50, 50, 312}, {51, 13, 324}, {53, 53, 314}};
    for (const IdCase& c : ids) {
        EXPECT_TRUE(isRequestActionID(c.id)) << c.id;
        MessagePtr m(createRequest(c.id));
        ASSERT_NE(nullptr, m) << c.id;
        EXPECT_EQ(c.constructorID, m->nActionID) << c.id;
        EXPECT_EQ(c.defaultSize, m->GetSize()) << c.id;
        Body body = encode(*m);
        // The first four body bytes are overwritten with the wanted id, lowest byte first, so 51
        // becomes 0x33 followed by three zeros. The rest of the default body remains valid for the
        // class.
        for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(static_cast<uint32_t>(c.id) >> (8 * i));
        decode(*m, body);
        EXPECT_EQ(c.id, m->nActionID) << "the body's id replaces the constructor's";
    }
    // Ids used only by events, such as 14, 19, 20, 45, 52 and 54, are refused along with gaps and
    // extreme values. For a refused id createRequest returns null, so a caller has to test the
    // pointer before using it.
    for (int32_t id : {-1, 0, 3, 8, 14, 19, 20, 21, 43, 45, 46, 47, 52, 54, 55, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(isRequestActionID(id)) << id;
        EXPECT_EQ(nullptr, createRequest(id)) << id;
    }
}

TEST(ProtocolMessagesTest, ResponseIdsAreTheAnswersAndEvents) {
    for (int32_t id = -2; id < 60; ++id) {
        // The accepted ids are 1, 2, 9 to 20, 44, 45 and 48 to 54; the loop runs past both ends to
        // check the borders. Event ids such as 14 and 52 are accepted here although
        // isRequestActionID refuses them, so the two functions are not interchangeable.
        const bool want = id == 1 || id == 2 || (id >= 9 && id <= 20) || id == 44 || id == 45 || (id >= 48 && id <= 54);
        EXPECT_EQ(want, isResponseActionID(id)) << id;
    }
}

TEST(ProtocolMessagesTest, GetBufferWithoutBufferLogsTheClassName) {
    // The capture has to exist before the calls below, since it is searched for the messages they
    // produce.
    vesk_test::CapturedLog log;
    SendDataReq data;
    data.setData("0123456789", 10);
    EXPECT_EQ(327u, data.GetBuffer(nullptr));
    EXPECT_TRUE(log.contains("SendDataReq -> GetBuffer : buf == NULL!"));
    SendUDPHugeDataReq huge;
    EXPECT_EQ(312u, huge.GetBuffer(nullptr));
    // The logged name is SendHugeUDPDataReq, with a different word order from the class. The text
    // is checked as it stands, so renaming either one does not bring the other along.
    EXPECT_TRUE(log.contains("SendHugeUDPDataReq -> GetBuffer : buf == NULL!"));
}

}  // namespace
