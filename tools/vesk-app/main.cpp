// vesk-app: an ordinary local app of a device, for people and scripts. It
// speaks the local protocol on 127.0.0.1:20014 with the project's own message
// classes: each command registers an app of the given interaction type, makes
// its requests, prints what the server answered, and unregisters.
//
// Exit status: 0 done, 1 the server refused or the send failed, 2 bad
// arguments, 3 the server cannot be reached or closed the connection, 4 what
// --wait waited for did not come in time.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/LocalClient.h"
#include "server/protocol/Messages.h"
#include "vesk-app/MessageText.h"

using namespace VESK;
using VESK::AppTool::Record;
using VESK::Client::LocalClient;

namespace {

// Each App method that runs a step returns 0 or one of these codes, so a caller can pass a failure
// on with a plain return and main can hand it to the shell.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitNotInTime = 4;
// Longest silence accepted while an answer or a delivery event is awaited. It limits the wait for
// each frame, not the whole wait, because awaitAnswer starts it afresh after every frame.
constexpr int kAnswerMs = 10000;

// Set by the signal handler and polled by the loops in watch, peers and sendFile. The handler does
// nothing else, so an interrupted command returns normally and main still gets to unregister the
// app.
std::atomic<bool> g_interrupted{false};
void onSignal(int) { g_interrupted.store(true); }

// Milliseconds on the monotonic clock, so that changes to the wall clock cannot stretch or cut a
// deadline. 12 s and 345678901 ns give 12345. The cast comes before the multiplication so that it
// is done in 64 bits even where time_t is 32 bits wide. The value is only good for differences.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The parsed command line. Several fields matter to one command only: via and timeout to send,
// wait to peers, dir to watch, udp to send-file. The defaults stand for options that were not
// given.
struct Options {
    bool json = false;
    std::string command;
    int type = 0;
    std::string name = "vesk-app";
    std::string to;
    // Id of the peer app a send is addressed to; this app's own id comes from the server and is
    // kept in App::m_appID.
    int app = 1;
    std::string via = "tcp";
    int timeout = 5000;
    int wait = 0;  // seconds; 0: no waiting
    std::string dir;
    bool udp = false;
    // Arguments that are not options, in order: the one DATA of send or the PATHs of send-file.
    // main turns them away for the other commands.
    std::vector<std::string> rest;
};

// Goes to stdout when help was asked for and to stderr after a mistake, so a script reading stdout
// never takes it for a record.
void usage(FILE* out) {
    fprintf(out,
            "usage: vesk-app [--json] COMMAND [options]\n"
            "  watch     [--type T] [--name N] [--dir D]   register, ask for every event and print each\n"
            "                                              response and event until interrupted\n"
            "  peers     [--type T] [--wait S]             the peer apps of type T; with --wait, until one on\n"
            "                                              another device is listed, at most S seconds\n"
            "  devices                                     this device's network interfaces\n"
            "  send      [--type T] --to IP [--app ID] [--via tcp|async|udp|udp-noack|huge|broadcast|multicast]\n"
            "            [--timeout TICKS] DATA            a data message, datagram or broadcast to a peer app\n"
            "  send-file [--type T] --to IP [--app ID] [--udp] PATH...\n"
            "                                              files or directories, with their progress\n"
            "Every line printed is one response or event; --json prints one JSON object per line.\n"
            "Received data prints as data=TEXT, or as data_hex=HEX when it is not text.\n"
            "Exit status: 0 done, 1 refused or failed, 2 bad arguments, 3 no server, 4 nothing within --wait.\n");
}

// One registered session with the server. The order is start, one command method, then finish.
// Frames are read on the calling thread through next, and those that are not the awaited answer
// are printed or skipped on the way, so events arriving during a request still show up.
class App {
public:
    // Keeps a reference to the options, not a copy, so they must outlive the App; main declares
    // them first.
    explicit App(const Options& o) : m_opt(o) {}

    // Reports a failure and returns the code it was given, so callers can write "return
    // fail(...)". With --json the error also goes to stdout as a record of kind "error", which
    // lets a script read it in the same stream as the responses; the plain text goes to stderr
    // either way.
    int fail(int code, const std::string& text) {
        if (m_opt.json) {
            Record r("error");
            r.add("message", text).num("exit", code);
            printf("%s\n", r.json().c_str());
        }
        fprintf(stderr, "vesk-app: %s\n", text.c_str());
        fflush(stdout);
        return code;
    }

    // Flushes after every record, because stdout is fully buffered when it is a pipe or a file and
    // a reader would otherwise see events late and in bursts.
    void print(const Record& r) {
        printf("%s\n", m_opt.json ? r.json().c_str() : r.line().c_str());
        fflush(stdout);
    }

    // Connects and registers. 0, or the exit code.
    int start() {
        std::string error;
        if (!m_client.connect("127.0.0.1", 20014, &error)) {
            return fail(kExitUnreachable, "cannot reach the server: " + error);
        }
        RegisterReq req;
        req.nInteractionType = m_opt.type;
        copyText(req.szName, m_opt.name.c_str());
        req.fAppChangeCallBack = 1;
        req.fDeviceChangeCallBack = 1;
        std::unique_ptr<ReqResBase> res;
        int rc = request(req, ACT_REGISTER, &res);
        if (rc != 0) return rc;
        RegisterRes* reg = static_cast<RegisterRes*>(res.get());
        // A negative id means no registration took place. m_registered is still false here, so a
        // later finish would send nothing.
        if (reg->nAppID < 0) return fail(kExitRefused, "the server refused the registration (no free app id)");
        m_registered = true;
        m_appID = reg->nAppID;
        return 0;
    }

    // Unregisters; 0 or the exit code.
    int finish() {
        if (!m_registered) return 0;
        // Cleared before the request goes out, so a second call sends no second unregistration
        // even if this one fails.
        m_registered = false;
        std::unique_ptr<ReqResBase> res;
        return request(UnregisterReq(), ACT_UNREGISTER, &res);
    }

    // Sends req and prints every frame until the one with action `answer`,
    // which it hands back. 0, or the exit code.
    int request(const ReqResBase& req, int32_t answer, std::unique_ptr<ReqResBase>* out, bool printAnswer = true) {
        if (!m_client.send(req)) return fail(kExitUnreachable, "the server closed the connection");
        return awaitAnswer(answer, out, kAnswerMs, printAnswer);
    }

    // Prints every frame before the answer, and the answer when printAnswer.
    int awaitAnswer(int32_t answer, std::unique_ptr<ReqResBase>* out, int timeoutMs, bool printAnswer = true) {
        for (;;) {
            // A fresh pointer for each frame: the previous one is freed at the end of its round,
            // and only the answer is moved out to the caller.
            std::unique_ptr<ReqResBase> msg;
            int rc = next(&msg, timeoutMs);
            if (rc == 0) return fail(kExitRefused, "the server did not answer within " + std::to_string(timeoutMs / 1000) + " s");
            if (rc < 0) return fail(kExitUnreachable, "the server closed the connection");
            // A frame with an unknown id has been printed by next already and must not be
            // dereferenced here.
            if (!msg) continue;
            // The action id is the only thing that ties an answer to its request. Requests
            // therefore go out one at a time, each waiting for its answer before the next.
            if (msg->nActionID == answer) {
                if (printAnswer) print(AppTool::describe(*msg));
                *out = std::move(msg);
                return 0;
            }
            print(AppTool::describe(*msg));
        }
    }

    // Next frame: 1 (msg NULL for a frame of an unknown id, already reported),
    // 0 time-out, -1 closed.
    int next(std::unique_ptr<ReqResBase>* msg, int timeoutMs) {
        std::vector<uint8_t> body;
        int rc = m_client.readFrame(&body, timeoutMs);
        if (rc != 1) return rc;
        *msg = Client::parseResponse(body);
        if (!*msg) {
            Record r("unknown");
            r.num("id", Client::actionOf(body)).num("length", static_cast<long long>(body.size()));
            print(r);
        }
        return 1;
    }

    int watch() {
        SetReceiveOptionReq opt;
        copyText(opt.szDirectory, m_opt.dir.c_str());
        opt.fReceiveDataCallBack = 1;
        opt.fReceiveFileCallBack = 1;
        opt.nFileInfoFreq = 10;
        std::unique_ptr<ReqResBase> res;
        // The receive options must be accepted before the loop starts; frames that arrive ahead of
        // the answer are printed by request.
        int rc = request(opt, ACT_SET_RECEIVE_OPTION, &res);
        if (rc != 0) return rc;
        while (!g_interrupted.load()) {
            std::unique_ptr<ReqResBase> msg;
            // The short time-out is there for the interrupt flag: with no traffic, next gives up
            // after 200 ms and the loop condition is checked again. A time-out is no error here,
            // so a result of 0 just goes round.
            rc = next(&msg, 200);
            if (rc < 0) return fail(kExitUnreachable, "the server closed the connection");
            if (rc == 1 && msg) print(AppTool::describe(*msg));
        }
        return 0;
    }

    // The answer's result: 0, or the refusal reported with its code.
    int outcome(const char* what, int32_t result) {
        if (result == 0) return 0;
        const char* meaning = result == RESULT_SEND_FAILED    ? "send failed"
                              : result == RESULT_SEND_TIMEOUT ? "no outcome within the time-out"
                                                              : "refused";
        fprintf(stderr, "vesk-app: the server answered %s with result %d (%s)\n", what, result, meaning);
        return kExitRefused;
    }

    int peers() {
        std::unique_ptr<ReqResBase> res;
        // Without --wait one search is enough: its list is printed by request, and an empty list
        // still counts as success.
        if (m_opt.wait <= 0) {
            int rc = request(SearchAppReq(), ACT_SEARCH_APP, &res);
            return rc != 0 ? rc : outcome("the search", static_cast<SearchAppRes*>(res.get())->nResult);
        }
        // Searches until the list holds an app of another device; between
        // searches it waits for the server's next app-change event (printed),
        // but at most half a second, so a missed event costs little. The list
        // marks only this app itself as local, so another app of this device
        // is told apart by its address: one of this device's own.
        const long long deadline = nowMs() + 1000LL * m_opt.wait;
        int rc = request(GetLocalNetworkDeviceReq(), ACT_GET_LOCAL_NETWORK_DEVICE, &res, false);
        if (rc != 0) return rc;
        const GetLocalNetworkDeviceRes& interfaces = *static_cast<GetLocalNetworkDeviceRes*>(res.get());
        // The addresses are copied because the entries belong to the answer held in res, which the
        // first search below replaces. A count with a null array is treated as an empty list.
        for (int32_t i = 0; i < interfaces.nCount && interfaces.pEntries != nullptr; ++i) {
            m_ownAddresses.push_back(interfaces.pEntries[i].szIP);
        }
        for (;;) {
            // The answer is not printed here, so that repeated searches do not fill the output
            // with the same list; only the last one is shown, below.
            rc = request(SearchAppReq(), ACT_SEARCH_APP, &res, false);
            if (rc != 0) return rc;
            const SearchAppRes& found = *static_cast<SearchAppRes*>(res.get());
            const bool remote = listsRemoteApp(found);
            // Tested after the search, so at least one search is made and the last one may find a
            // peer right at the deadline. A failed search comes before a found peer, and a found
            // peer before the time-out, in deciding the exit code.
            if (found.nResult != 0 || remote || nowMs() >= deadline || g_interrupted.load()) {
                print(AppTool::describe(found));
                if (found.nResult != 0) return outcome("the search", found.nResult);
                if (remote) return 0;
                return fail(kExitNotInTime, "no app of type " + std::to_string(m_opt.type) +
                                                " on another device within " + std::to_string(m_opt.wait) + " s");
            }
            // Never waits past the deadline: with 200 ms left it waits 200, not 500. If the
            // deadline passes in between, the value is zero or negative, awaitAppChange returns at
            // once and one last search follows.
            rc = awaitAppChange(static_cast<int>(std::min(500LL, deadline - nowMs())));
            if (rc != 0) return rc;
        }
    }

    // True as soon as one listed app is on another device. An entry is taken as this device's own
    // if it is flagged local, has a loopback address starting with "127.", or carries an address
    // in m_ownAddresses, which peers must have filled before.
    bool listsRemoteApp(const SearchAppRes& found) const {
        for (int32_t i = 0; i < found.nCount && found.pInterApp != nullptr; ++i) {
            const InteractionApp& peer = found.pInterApp[i];
            const std::string address = peer.szIP;
            const bool own = peer.fLocalDevice != 0 || address.compare(0, 4, "127.") == 0 ||
                             std::find(m_ownAddresses.begin(), m_ownAddresses.end(), address) != m_ownAddresses.end();
            if (!own) return true;
        }
        return false;
    }

    // Prints the frames of the next timeoutMs, up to an app that was added.
    int awaitAppChange(int timeoutMs) {
        const long long end = nowMs() + timeoutMs;
        // The remaining time is worked out again after each frame, so a stream of other events
        // cannot extend the wait: after an event at 120 ms of 500, next gets 380.
        for (long long left = timeoutMs; left > 0; left = end - nowMs()) {
            std::unique_ptr<ReqResBase> msg;
            int rc = next(&msg, static_cast<int>(left));
            if (rc < 0) return fail(kExitUnreachable, "the server closed the connection");
            if (rc == 0) return 0;
            if (!msg) continue;
            print(AppTool::describe(*msg));
            // An added app ends the wait early so that peers searches again at once; other events
            // are printed and the waiting goes on.
            if (msg->nActionID == ACT_INTER_APP_CHANGE && static_cast<InterAppChangeRes*>(msg.get())->nEventType == 1) {
                return 0;
            }
        }
        return 0;
    }

    int devices() {
        std::unique_ptr<ReqResBase> res;
        int rc = request(GetLocalNetworkDeviceReq(), ACT_GET_LOCAL_NETWORK_DEVICE, &res);
        return rc != 0 ? rc : outcome("the interface request", static_cast<GetLocalNetworkDeviceRes*>(res.get())->nResult);
    }

    // Waits for the outcome event of a send: 0 delivered, else the exit code.
    int awaitDelivery(int32_t eventID) {
        std::unique_ptr<ReqResBase> res;
        // The outcome event is awaited like an answer, by its action id, so frames before it are
        // printed and the event itself is printed too.
        int rc = awaitAnswer(eventID, &res, kAnswerMs);
        if (rc != 0) return rc;
        // The pointer is null if the frame's class has no such fields, and that counts as not
        // delivered, as does any event type other than the one compared below.
        const DataStatusFields* status = dynamic_cast<const DataStatusFields*>(res.get());
        if (status != nullptr && status->nEventType == 0x30001000u) return 0;
        fprintf(stderr, "vesk-app: the message was not delivered\n");
        return kExitRefused;
    }

    int send() {
        // This runs after the registration, so a usage error here still passes through finish in
        // main, and the exit code stays 2. The --to check covers every --via, broadcast and
        // multicast included.
        if (m_opt.to.empty() || m_opt.rest.size() != 1) return fail(kExitUsage, "send needs --to IP and one DATA argument");
        const std::string& data = m_opt.rest[0];
        const int32_t len = static_cast<int32_t>(data.size());
        InteractionApp peer;
        copyText(peer.szIP, m_opt.to.c_str());
        peer.nAppID = m_opt.app;
        peer.nInteractionType = m_opt.type;
        std::unique_ptr<ReqResBase> res;
        int rc;
        if (m_opt.via == "tcp") {
            SendDataReq req;
            req.interApp = peer;
            // Only this way of sending passes --timeout on; the others ignore it.
            req.nTimeout = m_opt.timeout;
            req.setData(data.data(), len);
            rc = request(req, ACT_SEND_DATA, &res);
            if (rc == 0) return outcome("the data message", static_cast<SendDataRes*>(res.get())->nResult);
            return rc;
        }
        if (m_opt.via == "async") {
            AsynSendDataReq req;
            req.interApp = peer;
            req.fNotifyStatus = 1;
            req.setData(data.data(), len);
            // Sent without request because no direct answer is awaited: the outcome is taken from
            // the status event alone, which fNotifyStatus asks for.
            if (!m_client.send(req)) return fail(kExitUnreachable, "the server closed the connection");
            return awaitDelivery(ACT_SEND_TCP_DATA_STATUS);
        }
        if (m_opt.via == "udp" || m_opt.via == "udp-noack") {
            SendUDPDataReq req;
            req.interApp = peer;
            req.fAcknowledge = m_opt.via == "udp" ? 1 : 0;
            req.setData(data.data(), len);
            rc = request(req, ACT_SEND_UDP_DATA, &res);
            if (rc != 0) return rc;
            // An answer of 0 is only the first step for a datagram. With udp the acknowledgement
            // is awaited as a separate event; with udp-noack nothing more is expected and the
            // command ends here.
            if (static_cast<SendUDPDataRes*>(res.get())->nResult != 0) {
                return outcome("the datagram", static_cast<SendUDPDataRes*>(res.get())->nResult);
            }
            if (m_opt.via == "udp-noack") return 0;
            return awaitDelivery(ACT_SEND_UDP_DATA_STATUS);
        }
        if (m_opt.via == "huge") {
            SendUDPHugeDataReq req;
            req.interApp = peer;
            req.setData(data.data(), len);
            rc = request(req, ACT_SEND_UDP_HUGE_DATA, &res);
            if (rc == 0) return outcome("the large datagram", static_cast<SendUDPHugeDataRes*>(res.get())->nResult);
            return rc;
        }
        if (m_opt.via == "broadcast" || m_opt.via == "multicast") {
            BroadcastReq req;
            req.interApp = peer;
            req.fMulticast = m_opt.via == "multicast" ? 1 : 0;
            req.setData(data.data(), len);
            rc = request(req, ACT_BROADCAST, &res);
            if (rc == 0) return outcome("the broadcast", static_cast<BroadcastRes*>(res.get())->nResult);
            return rc;
        }
        return fail(kExitUsage, "unknown --via " + m_opt.via);
    }

    // Sends the paths in one request, then follows the transfer through its status events until
    // one of them ends it. An interrupt leaves the loop with 0.
    int sendFile() {
        if (m_opt.to.empty() || m_opt.rest.empty()) return fail(kExitUsage, "send-file needs --to IP and at least one PATH");
        SendFileReq req(m_opt.udp ? ACT_SEND_FILE_UDP : ACT_SEND_FILE);
        std::vector<const char*> names;
        for (const std::string& p : m_opt.rest) {
            // Every path is tested before anything is sent, so one unreadable path stops the whole
            // send instead of leaving it half done.
            if (access(p.c_str(), R_OK) != 0) return fail(kExitUsage, "cannot read " + p + ": " + strerror(errno));
            // These pointers lead into m_opt.rest, which does not change during the call, and both
            // they and the vector stay valid until the request has gone out.
            names.push_back(p.c_str());
        }
        req.setFileNames(names.data(), static_cast<int32_t>(names.size()));
        copyText(req.interApp.szIP, m_opt.to.c_str());
        req.interApp.nAppID = m_opt.app;
        req.interApp.nInteractionType = m_opt.type;
        // The send's events come back to the app named as its local id.
        req.appInfo.localAppID = static_cast<uint8_t>(m_appID);
        req.appInfo.remoteAppID = static_cast<uint8_t>(m_opt.app);
        req.appInfo.interactionType = m_opt.type;
        std::unique_ptr<ReqResBase> res;
        // The answer carries the same action id as the request, which differs between the plain
        // and the --udp form, so the id is taken from req.
        int rc = request(req, req.nActionID, &res);
        if (rc != 0) return rc;
        SendFileRes* sent = static_cast<SendFileRes*>(res.get());
        // The loop below recognises its events by transfer id, so an answer without one is treated
        // as a failure even if its result is 0. The 1 passed in that case makes outcome return
        // kExitRefused instead of success.
        if (sent->nResult != 0 || sent->nTransferID == 0) return outcome("the file send", sent->nResult != 0 ? sent->nResult : 1);
        // The bar redraws one terminal line, which would spoil JSON output or a log file; there
        // each progress event is printed as a record.
        const bool bar = !m_opt.json && isatty(STDOUT_FILENO);
        while (!g_interrupted.load()) {
            std::unique_ptr<ReqResBase> msg;
            rc = next(&msg, 60000);
            if (rc == 0) return fail(kExitRefused, "no progress for 60 s");
            if (rc < 0) return fail(kExitUnreachable, "the server closed the connection");
            if (!msg) continue;
            if (msg->nActionID != ACT_SEND_FILE_STATUS) {
                print(AppTool::describe(*msg));
                continue;
            }
            SendFileStatusRes* st = static_cast<SendFileStatusRes*>(msg.get());
            // Status events of other transfers are dropped without being printed. sent stays valid
            // through the loop because res still owns the answer.
            if (st->nTransferID != sent->nTransferID) continue;
            // Either of the bits 0x8000 and 0x10000 ends the loop at once. Bit 0x2000 ends it only
            // when fileIndex has reached fileCount, so with three files the event with index 2
            // goes on and the one with index 3 stops.
            const bool over = (st->nEventType & (0x8000u | 0x10000u)) != 0 ||
                              ((st->nEventType & 0x2000u) && st->fileIndex >= st->fileCount);
            if (bar && (st->nEventType & 0x4000u)) {
                // A total of 0, as for an empty file, shows 0 percent instead of dividing by zero.
                // 50 of 200 bytes give 25 percent, and 25 * 40 / 100 makes 10 of the 40 marks.
                int percent = st->totalSize ? static_cast<int>(100 * st->currentSize / st->totalSize) : 0;
                // The carriage return without a newline lets the next event overwrite the line.
                // Names are padded or cut to 30 characters and the bar is padded to 40, so a
                // shorter text leaves no remains of a longer one.
                printf("\r%-30.30s [%-40s] %3d%%", st->szFileName, std::string(static_cast<size_t>(percent * 40 / 100), '#').c_str(), percent);
                fflush(stdout);
            } else {
                // Moves off the unfinished bar line so that the record starts on a line of its
                // own.
                if (bar) printf("\n");
                print(AppTool::describe(*st));
            }
            // Checked after printing, so the closing event is shown too. Bit 0x10000 decides for
            // failure even if other ending bits are set with it.
            if (over) return (st->nEventType & 0x10000u) ? kExitRefused : 0;
        }
        return 0;
    }

    LocalClient m_client;

private:
    const Options& m_opt;
    bool m_registered = false;
    int m_appID = 0;  // the id the server gave this app
    std::vector<std::string> m_ownAddresses;  // this device's interface addresses
};

// Accepts a decimal number only if it fills the whole text: "12" passes, while "", "x" and "12x"
// fail and leave *out as it was.
bool parseInt(const char* text, int* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int i = 1;
    // Options ahead of the command. Only --json and help are known here; the first other argument
    // is taken as the command, and help is not recognised after it.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") {
            o.json = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            break;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return kExitUsage;
    }
    o.command = argv[i++];
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see it again. It is
        // taken as it stands, even if it begins with a dash. Calling exit is fine at this point
        // because no App exists yet and nothing has been registered.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "vesk-app: %s needs a value\n", what);
                exit(kExitUsage);
            }
            return argv[++i];
        };
        auto number = [&](const char* what, int* out) {
            const char* v = value(what);
            if (!parseInt(v, out)) {
                fprintf(stderr, "vesk-app: %s needs a number, not \"%s\"\n", what, v);
                exit(kExitUsage);
            }
        };
        if (a == "--json") o.json = true;
        else if (a == "--type") number("--type", &o.type);
        else if (a == "--app") number("--app", &o.app);
        else if (a == "--timeout") number("--timeout", &o.timeout);
        else if (a == "--wait") number("--wait", &o.wait);
        else if (a == "--name") o.name = value("--name");
        else if (a == "--to") o.to = value("--to");
        else if (a == "--via") o.via = value("--via");
        else if (a == "--dir") o.dir = value("--dir");
        else if (a == "--udp") o.udp = true;
        else if (a.size() > 1 && a[0] == '-' && a != "-") {
            fprintf(stderr, "vesk-app: unknown option %s\n", a.c_str());
            return kExitUsage;
        } else o.rest.push_back(a);
    }
    if (o.type < 0 || o.type > 254) {
        fprintf(stderr, "vesk-app: --type must be 0 to 254\n");
        return kExitUsage;
    }
    if (o.wait < 0 || o.wait > 3600) {
        fprintf(stderr, "vesk-app: --wait must be 0 to 3600 seconds\n");
        return kExitUsage;
    }
    // Command and ranges are checked before connecting, so these mistakes give exit status 2
    // whether or not a server is running.
    const bool known = o.command == "watch" || o.command == "peers" || o.command == "devices" ||
                       o.command == "send" || o.command == "send-file";
    if (!known) {
        fprintf(stderr, "vesk-app: unknown command %s\n", o.command.c_str());
        usage(stderr);
        return kExitUsage;
    }
    if ((o.command == "watch" || o.command == "peers" || o.command == "devices") && !o.rest.empty()) {
        fprintf(stderr, "vesk-app: %s takes no argument \"%s\"\n", o.command.c_str(), o.rest[0].c_str());
        return kExitUsage;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    // The zeroed flags leave out SA_RESTART, so a blocking system call may return early with EINTR
    // when the signal comes.
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection or pipe that the other side has closed then fails with an error
    // instead of killing the process, which lets send report it with an exit code.
    signal(SIGPIPE, SIG_IGN);

    App app(o);
    int rc = app.start();
    // Nothing to undo after a failed start, so finish is skipped.
    if (rc != 0) return rc;
    if (o.command == "watch") rc = app.watch();
    else if (o.command == "peers") rc = app.peers();
    else if (o.command == "devices") rc = app.devices();
    else if (o.command == "send") rc = app.send();
    else rc = app.sendFile();
    // Unregisters whether or not the command succeeded. The command's own failure takes precedence
    // as exit status; a failed unregistration shows only after a successful command.
    int done = app.finish();
    return rc != 0 ? rc : done;
}
