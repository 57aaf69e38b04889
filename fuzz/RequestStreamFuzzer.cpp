// Feeds any byte stream to a running request server over one connection on
// port 20014, as a local app could send it, then closes the connection.
// Every frame the server writes back must be whole and carry a response or
// event id, and the server must still answer a search on another connection
// afterwards. Runs only inside a test-made network namespace.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"
#include "support/NetGuard.h"

using namespace VESK;

namespace {

Client::LocalClient* startServerOnce() {
    static Client::LocalClient* probe = [] {
        std::string why;
        if (!vesk_test::networkIsIsolated({}, &why)) {
            fprintf(stderr, "refusing to run: %s\n", why.c_str());
            exit(1);
        }
        if (Server::ServerManager::getInstance()->startVESKServerInThread() != 1) abort();
        Client::LocalClient* c = new Client::LocalClient();
        for (int i = 0; i < 500 && !c->connect("127.0.0.1", 20014, nullptr); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!c->connected()) abort();
        return c;
    }();
    return probe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Client::LocalClient* probe = startServerOnce();
    {
        Client::LocalClient fuzz;
        if (!fuzz.connect("127.0.0.1", 20014, nullptr)) abort();
        fuzz.sendRaw(data, size);  // the server may have closed already
        std::vector<uint8_t> body;
        while (fuzz.readFrame(&body, 10) == 1) {
            if (body.size() < 4 || !isResponseActionID(Client::actionOf(body))) abort();
            std::unique_ptr<ReqResBase> res = Client::parseResponse(body);
            if (!res || res->GetSize() != body.size()) abort();
        }
    }
    if (!probe->send(SearchAppReq())) abort();
    std::vector<uint8_t> answer;
    if (probe->readFrame(&answer, 5000) != 1 || Client::actionOf(answer) != ACT_SEARCH_APP) abort();
    return 0;
}
