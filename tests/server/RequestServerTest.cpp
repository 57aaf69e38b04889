// The request server on port 20014 with real clients: answers and their
// order, framing across segments, hostile frames, closed connections, the
// loopback-only listener and stalled clients at stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/ByteCodec.h"
#include "common/CapturedLog.h"
#include "server/ServerTestSupport.h"

using namespace VESK;
using VESK::Client::LocalClient;
using vesk_test::nextResponse;
using vesk_test::registerApp;

namespace {

// Four bytes, least significant first: 1000 becomes E8 03 00 00. Sent alone, or with too few bytes
// behind it, the word announces a body that does not come, which is how the tests below make bad
// lengths and cut-off frames.
std::vector<uint8_t> lengthWord(uint32_t n) {
    std::vector<uint8_t> word(4);
    ByteWriter writer(word.data(), 4);
    writer.putU32Le(n);
    return word;
}

// The length word counts the body and not itself: a body of 8 bytes gives a frame of 12 that
// starts with 08 00 00 00.
std::vector<uint8_t> rawFrame(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame = lengthWord(static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// The id takes the first four bytes and the rest stays zero, so size has to be at least 4.
std::vector<uint8_t> bodyWithId(int32_t id, size_t size) {
    std::vector<uint8_t> body(size, 0);
    ByteWriter writer(body.data(), body.size());
    writer.putI32Le(id);
    return body;
}

class RequestServerTest : public vesk_test::RunningServer {};

}  // namespace

TEST_F(RequestServerTest, RegistrationsGetPerTypeIdsAndUnregistrationIsAnswered) {
    LocalClient a = connectClient(), b = connectClient(), c = connectClient();
    auto ra = registerApp(a, 5), rb = registerApp(b, 5), rc = registerApp(c, 7);
    ASSERT_TRUE(ra && rb && rc);
    EXPECT_EQ(1, ra->nAppID);
    EXPECT_EQ(2, rb->nAppID);
    EXPECT_EQ(1, rc->nAppID);
    EXPECT_EQ(0, ra->nResult);
    // b keeps id 2 of type 5 throughout, so the later registration of d can tell a reused 1 from a
    // count that goes on to 3.
    ASSERT_TRUE(a.send(UnregisterReq()));
    auto res = nextResponse(a);
    ASSERT_TRUE(res);
    EXPECT_EQ(ACT_UNREGISTER, res->nActionID);
    EXPECT_EQ(0, static_cast<UnregisterRes*>(res.get())->nResult);
    // The lowest free id is handed out again.
    LocalClient d = connectClient();
    auto rd = registerApp(d, 5);
    ASSERT_TRUE(rd);
    EXPECT_EQ(1, rd->nAppID);
}

TEST_F(RequestServerTest, UnregisterWithoutAppGetsNoResponse) {
    LocalClient a = connectClient();
    ASSERT_TRUE(a.send(UnregisterReq()));
    // The search stands in for a timeout: answers come in request order, so an answer to the
    // unregister would be read before this one.
    ASSERT_TRUE(a.send(SearchAppReq()));
    auto res = nextResponse(a);
    ASSERT_TRUE(res);
    EXPECT_EQ(ACT_SEARCH_APP, res->nActionID);  // the unregister got nothing
    EXPECT_EQ(1, static_cast<SearchAppRes*>(res.get())->nResult);
}

TEST_F(RequestServerTest, CoalescedFramesAreAnsweredAsWholeFramesInOrder) {
    LocalClient a = connectClient();
    std::vector<uint8_t> bytes = Client::frameOf(vesk_test::registerRequest(3, "one"));
    for (const ReqResBase* req : std::initializer_list<const ReqResBase*>{new SearchAppReq(), new RefreshAppReq(),
                                                                         new SearchAppReq()}) {
        std::vector<uint8_t> frame = Client::frameOf(*req);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        delete req;
    }
    // All four frames go out in one send, so the server may find several in a single read and has
    // to cut them apart by their length words.
    ASSERT_TRUE(a.sendRaw(bytes.data(), bytes.size()));
    const int32_t expected[] = {ACT_REGISTER, ACT_SEARCH_APP, ACT_REFRESH_APP, ACT_SEARCH_APP};
    for (int32_t id : expected) {
        auto res = nextResponse(a);
        ASSERT_TRUE(res);
        EXPECT_EQ(id, res->nActionID);
    }
}

TEST_F(RequestServerTest, FrameSplitAcrossSegmentsIsReadWhole) {
    LocalClient a = connectClient();
    std::vector<uint8_t> frame = Client::frameOf(vesk_test::registerRequest(4, "split"));
    // One byte at a time, the length word included, with pauses between.
    for (size_t i = 0; i < frame.size(); ++i) {
        ASSERT_TRUE(a.sendRaw(&frame[i], 1));
        // The pauses keep the bytes from being joined on the way. They follow each byte of the
        // length word and of the action id (i from 0 to 7), then one byte in 64, which keeps the
        // test short.
        if (i < 8 || i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto res = nextResponse(a);
    ASSERT_TRUE(res);
    EXPECT_EQ(ACT_REGISTER, res->nActionID);
    EXPECT_EQ(1, static_cast<RegisterRes*>(res.get())->nAppID);
}

TEST_F(RequestServerTest, HostileFramesAreDroppedAndTheNextRequestIsAnswered) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> fileCtrlTruncated = rawFrame(bodyWithId(ACT_PAUSE, 4));
    SendDataReq longData;
    std::vector<uint8_t> maxBody = Client::frameOf(longData);
    {
        // A send-data request of exactly 65852 bytes (no app: no answer).
        std::vector<char> payload(65535, 'x');
        longData.setData(payload.data(), static_cast<int32_t>(payload.size()));
        maxBody = Client::frameOf(longData);
        // The payload starts at offset 317 of the body, so 317 + 65535 gives 65852, the largest
        // body taken; the added 4 is the length word. The table's 65853 is one above.
        ASSERT_EQ(65852u + 4u, maxBody.size());
    }
    std::vector<uint8_t> dataTooShort = rawFrame(bodyWithId(ACT_SEND_DATA, 320));
    {
        // 4 skips the length word and 313 is where the body keeps its payload length. With the
        // payload starting at 317, a body of 320 bytes holds 3 of the 1000 bytes announced.
        ByteWriter writer(dataTooShort.data() + 4 + 313, 4);
        writer.putI32Le(1000);  // announces more payload than the body holds
    }
    const std::vector<Case> cases = {
        {"length zero", lengthWord(0)},
        {"length above the limit", lengthWord(65853)},
        {"length word 0xFFFFFFFF", lengthWord(0xFFFFFFFFu)},
        {"unknown id 3", rawFrame(bodyWithId(3, 8))},
        {"event id 54 from a client", rawFrame(bodyWithId(54, 40))},
        {"the server's own id -1", rawFrame(bodyWithId(-1, 8))},
        {"body shorter than an action id", rawFrame({1, 0})},
        {"transfer control without its id field", fileCtrlTruncated},
        {"send-data body shorter than its payload", dataTooShort},
        {"send-data body of the largest size", maxBody},
    };
    LocalClient a = connectClient();
    // All cases share one connection, so a bad frame that closed it or left the reader out of step
    // would show in the search that follows. For the three bad lengths just the word is sent: the
    // server has to take the next byte as the start of a new frame instead of skipping the
    // announced amount.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(a.sendRaw(c.bytes.data(), c.bytes.size()));
        ASSERT_TRUE(a.send(SearchAppReq()));
        auto res = nextResponse(a);
        ASSERT_TRUE(res);
        EXPECT_EQ(ACT_SEARCH_APP, res->nActionID);
    }
    // A truncated registration is taken with the request's defaults.
    ASSERT_TRUE(a.sendRaw(rawFrame(bodyWithId(ACT_REGISTER, 100)).data(), 104));
    auto res = nextResponse(a);
    ASSERT_TRUE(res);
    EXPECT_EQ(ACT_REGISTER, res->nActionID);
    EXPECT_EQ(0, static_cast<RegisterRes*>(res.get())->nResult);
}

TEST_F(RequestServerTest, ClosedConnectionUnregistersItsAppOnce) {
    vesk_test::CapturedLog log;
    {
        // The end of this scope closes the connection; no unregister request is sent.
        LocalClient a = connectClient();
        auto ra = registerApp(a, 9);
        ASSERT_TRUE(ra);
        EXPECT_EQ(1, ra->nAppID);
    }
    ASSERT_TRUE(vesk_test::waitFor([&] { return log.contains("Application unregistered successfully"); }, 3000));
    // The wait above ends at the first log line. The extra 100 ms give a second unregistration
    // time to appear before the lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, log.count("Application unregistered successfully"));
    EXPECT_EQ(0, log.count("sending response, actionID: 2"));  // no answer to a closed connection
    LocalClient b = connectClient();
    auto rb = registerApp(b, 9);
    ASSERT_TRUE(rb);
    EXPECT_EQ(1, rb->nAppID);  // the closed connection's id came back
}

TEST_F(RequestServerTest, ConnectionClosedMidFrameUnregistersItsApp) {
    LocalClient a = connectClient();
    ASSERT_TRUE(registerApp(a, 11));
    // Announces 270 body bytes and sends one, so the server is still waiting for 269 when the
    // connection goes.
    std::vector<uint8_t> part = lengthWord(270);
    part.push_back(1);
    ASSERT_TRUE(a.sendRaw(part.data(), part.size()));
    a.close();
    LocalClient b = connectClient();
    // The server notices the close in its own time, and until then b is given id 2 because 1 is
    // still held. b then gives its id back and reads that answer, so the next try starts with no
    // app registered and no old response waiting to be taken for the new one.
    ASSERT_TRUE(vesk_test::waitFor(
        [&] {
            auto rb = registerApp(b, 11);
            bool first = rb && rb->nAppID == 1;
            if (rb && !first) {
                b.send(UnregisterReq());
                nextResponse(b);
            }
            return first;
        },
        3000));
}

TEST_F(RequestServerTest, ListensOnLoopbackAddressOnly) {
    // Shows that the server is up, so that the refusal below is due to the address and not to a
    // missing server.
    EXPECT_TRUE(vesk_test::portAccepts("127.0.0.1", 20014));
    // Another address of this host: a listener on every address would take it.
    EXPECT_FALSE(vesk_test::portAccepts("127.0.0.2", 20014));
}

// Not a test of the RunningServer fixture: this one stops the server itself, and the fixture's own
// stop afterwards would find nothing running and fail.
TEST(RequestServerStopTest, ClientStalledMidFrameDoesNotHoldTheStop) {
    ASSERT_TRUE(vesk_test::startServer());
    LocalClient a;
    ASSERT_TRUE(a.connect("127.0.0.1", 20014, nullptr));
    std::vector<uint8_t> part = lengthWord(1000);
    // Ten zero bytes follow the four of the length word, which leaves 990 of the announced 1000
    // outstanding.
    part.resize(14, 0);
    ASSERT_TRUE(a.sendRaw(part.data(), part.size()));
    // Gives the server time to read the part and settle into waiting for the rest before it is
    // stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(vesk_test::stopServer());
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(Server::SERVERSTATUS_STOPPED, Server::ServerManager::getInstance()->status());
    std::vector<uint8_t> body;
    // readFrame gives 1 for a frame and 0 when none came in time, so -1 tells a closed connection
    // from a silent one.
    EXPECT_EQ(-1, a.readFrame(&body, 2000));  // the server closed the connection
}
