// Feeds any byte stream to a running request server over one connection on
// port 20014, as a local app could send it, then closes the connection.
// Every frame the server writes back must be whole and carry a response or
// event id, and the server must still answer a search on another connection
// afterwards. Runs only inside a test-made network namespace.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"

using namespace VESK;

namespace {

// Whether this process runs in the network namespace that scripts/isolated
// made for it (the fuzz build has no test support library).
bool inTestNamespace() {
    const char* made = getenv("VESK_TEST_NETNS");
    char own[128] = {0};
    ssize_t n = readlink("/proc/self/ns/net", own, sizeof(own) - 1);
    return made != nullptr && n > 0 && strcmp(made, own) == 0;
}

Client::LocalClient* startServerOnce() {
    static Client::LocalClient* probe = [] {
        if (!inTestNamespace()) {
            fprintf(stderr, "refusing to run outside the network namespace of scripts/isolated\n");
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
