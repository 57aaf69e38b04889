// The host program and the local-app client as people and scripts use them:
// vesk-server's exit codes, vesk-app's lines, JSON and error paths against a
// running vesk-server, how it prints received data, and its wait for a peer
// on another simulated device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "server/ServerTestSupport.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"
#include "vesk-app/MessageText.h"

namespace {

// What a child process left behind once it ended. status stays -1 until the child has been waited
// for.
struct Outcome {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
};

// Runs args with standard output and error to pipes, whose read ends it
// hands back. start makes the child that runs the body it is given and
// returns the child's pid.
using ChildStart = std::function<pid_t(const std::function<int()>& body)>;
// How the child is made is a parameter, so that the same pipe and exec steps serve a plain fork
// and a simulated device. args[0] has to be a path, since execv does not search PATH. The caller
// owns the two read ends; when a pipe cannot be made, the result is -1 and outFd and errFd are
// left as they were.
pid_t spawnWith(const ChildStart& start, const std::vector<std::string>& args, int* outFd, int* errFd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    const pid_t pid = start([&]() {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child gives up its copies of the read ends: while it held one, a write after the
        // test had gone would fill the pipe and block instead of failing.
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv;
        // execv takes pointers to non-const char but does not change the strings. They stay owned
        // by args, which outlives the call.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv failed. 127 is what shells use for a command not found, so a wrong
        // path shows up as an exit code and not as a hang.
        return 127;
    });
    // A pipe reports its end when the last write end is closed. If the parent kept these two,
    // drain would wait forever after the child had exited.
    close(out[1]);
    close(err[1]);
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

pid_t spawn(const std::vector<std::string>& args, int* outFd, int* errFd) {
    const ChildStart forked = [](const std::function<int()>& body) {
        const pid_t pid = fork();
        // _exit skips the exit handlers and the flushing of stdio buffers, which the child has as
        // copies from the test process; a plain exit could print buffered test output twice.
        if (pid == 0) _exit(body());
        return pid;
    };
    return spawnWith(forked, args, outFd, errFd);
}

// Blocks until the writers of fd have closed it, in practice until the child ends, and closes fd
// itself. The caller must not use the descriptor afterwards.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Reads fd into text until text holds needle or ms have passed.
bool readUntil(int fd, std::string& text, const std::string& needle, int ms) {
    // text is added to and searched as a whole, so a needle split between two reads is found, and
    // so is one that an earlier call already took in. Bytes taken here are gone from the pipe: a
    // caller that wants the full output puts text in front of what finish returns.
    return vesk_test::waitFor(
        [&] {
            pollfd pfd{fd, POLLIN, 0};
            char buf[4096];
            // poll gives each round at most 20 ms, so the read does not block and waitFor gets to
            // check its deadline. After the end of output the read gives 0, and the rounds go on
            // until the time is up.
            if (poll(&pfd, 1, 20) == 1) {
                const ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0) text.append(buf, static_cast<size_t>(n));
            }
            return text.find(needle) != std::string::npos;
        },
        ms);
}

// Both pipes are read to their end before the wait, because a child that is blocked on a full pipe
// cannot exit. Closes both descriptors and reaps pid, so it can be called once per child.
Outcome finish(pid_t pid, int outFd, int errFd) {
    Outcome r;
    r.out = drain(outFd);
    r.err = drain(errFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code of 3 stays 3; a child ended by SIGKILL gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Returns when the program has ended, so it suits commands that finish by themselves. A server or
// a watch goes through spawn and finish with a signal in between.
Outcome run(const std::vector<std::string>& args) {
    int o, e;
    pid_t pid = spawn(args, &o, &e);
    return finish(pid, o, e);
}

// The tool's path goes in front because spawnWith executes args[0]: {"peers"} becomes {VESK_APP,
// "peers"}.
std::vector<std::string> app(std::vector<std::string> args) {
    args.insert(args.begin(), VESK_APP);
    return args;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Tests that expect an exact number of lines rely on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// One vesk-server process for the life of the object. A constructor cannot use the ASSERT macros,
// so it waits up to 5 s for the port and leaves the result in ready, which a test checks first.
// stop signals the process, collects its output and status and sets pid to -1.
class HostServer {
public:
    HostServer() {
        pid = spawn({VESK_SERVER}, &outFd, &errFd);
        ready = vesk_test::waitFor([] { return vesk_test::portAccepts("127.0.0.1", 20014); }, 5000);
    }
    Outcome stop(int sig) {
        kill(pid, sig);
        Outcome r = finish(pid, outFd, errFd);
        pid = -1;
        return r;
    }
    ~HostServer() {
        // A failed ASSERT leaves the test early; without this kill the server would live on and
        // hold port 20014 against the tests after it.
        if (pid > 0) stop(SIGKILL);
    }
    pid_t pid;
    int outFd = -1, errFd = -1;
    bool ready;
};

}  // namespace

TEST(HostProgramTest, ExitsZeroAfterACleanStopOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        HostServer server;
        ASSERT_TRUE(server.ready);
        Outcome r = server.stop(sig);
        // A process ended by the signal's default action would give 143 for SIGTERM or 130 for
        // SIGINT, so 0 means that the server handled the signal and left by its own exit.
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("stopped"));
        EXPECT_FALSE(vesk_test::portAccepts("127.0.0.1", 20014));
    }
}

TEST(HostProgramTest, ExitsOneWhenTheRequestPortIsTaken) {
    HostServer first;
    // The first server has to hold the port before the second starts, otherwise either of them
    // could be the one refused.
    ASSERT_TRUE(first.ready);
    Outcome second = run({VESK_SERVER});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.err.find("20014 is taken")) << second.err;
    // The refused start left the first server undisturbed: it still stops with 0.
    EXPECT_EQ(0, first.stop(SIGTERM).status);
}

TEST(HostProgramTest, BadArgumentsExitTwo) {
    Outcome r = run({VESK_SERVER, "--frobnicate"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("usage"));
    // A version that was asked for is a result, on standard output with status 0; the usage text
    // above is a complaint, on standard error with status 2.
    Outcome v = run({VESK_SERVER, "--version"});
    EXPECT_EQ(0, v.status);
    EXPECT_NE(std::string::npos, v.out.find("2.29.62700 (229062700)"));
}

TEST(LocalAppToolTest, UnreachableServerAndBadArgumentsGiveAClearMessage) {
    // No server runs during this test. Good arguments therefore get as far as connecting and end
    // with 3, while a status of 2 shows that the arguments were refused before the missing server
    // mattered.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"peers"}, 3, "cannot reach the server"},
        {{}, 2, "usage"},
        {{"dance"}, 2, "unknown command dance"},
        {{"peers", "--type", "300"}, 2, "--type must be 0 to 254"},
        {{"peers", "--type", "x"}, 2, "--type needs a number"},
        {{"send", "--to"}, 2, "--to needs a value"},
        {{"peers", "--bogus"}, 2, "unknown option --bogus"},
        {{"peers", "--wait", "-1"}, 2, "--wait must be 0 to 3600 seconds"},
    };
    for (const Case& c : cases) {
        Outcome r = run(app(c.args));
        EXPECT_EQ(c.status, r.status) << c.message;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    // With --json the error is an object on standard output, where the plain form above uses
    // standard error. A find result of 0 means that the output begins with it.
    Outcome json = run(app({"--json", "peers"}));
    EXPECT_EQ(3, json.status);
    EXPECT_EQ(0u, json.out.find("{\"kind\":\"error\",\"message\":\"cannot reach the server")) << json.out;
}

TEST(LocalAppToolTest, CommandsPrintWhatTheServerAnswered) {
    HostServer server;
    ASSERT_TRUE(server.ready);
    // One command makes three requests: it registers an app, searches, and unregisters. The asking
    // app has type 5 itself, so count=0 also shows that it is not listed to itself.
    Outcome peers = run(app({"peers", "--type", "5"}));
    EXPECT_EQ(0, peers.status) << peers.err;
    EXPECT_EQ((std::vector<std::string>{"response action=register id=1 app=1 result=0 meaning=ok",
                                        "response action=search-app id=44 count=0 peers=none result=0 meaning=ok",
                                        "response action=unregister id=2 result=0 meaning=ok"}),
              lines(peers.out));

    Outcome json = run(app({"--json", "peers", "--type", "5"}));
    EXPECT_EQ(0, json.status);
    // JSON output keeps one object per line, so the same three steps give three lines and the
    // search is the middle one.
    std::vector<std::string> jl = lines(json.out);
    ASSERT_EQ(3u, jl.size());
    EXPECT_EQ("{\"kind\":\"response\",\"action\":\"search-app\",\"id\":44,\"count\":0,\"peers\":[],\"result\":0,"
              "\"meaning\":\"ok\"}",
              jl[1]);

    // A data message to this device's own transport is confirmed by it.
    Outcome send = run(app({"send", "--to", "127.0.0.1", "--app", "2", "hello"}));
    EXPECT_EQ(0, send.status) << send.err;
    EXPECT_NE(std::string::npos, send.out.find("action=send-data id=18 result=0 meaning=ok")) << send.out;
    // A file send to this device's own transport is started; nobody on this
    // device receives that type, so the send ends with an error event.
    Outcome file = run(app({"--json", "send-file", "--to", "127.0.0.1", "/proc/self/status"}));
    // The request was accepted, yet the tool ends with 1, because the transfer it waited for ended
    // in an error.
    EXPECT_EQ(1, file.status) << file.out << file.err;
    EXPECT_NE(std::string::npos, file.out.find("\"action\":\"send-file\",\"id\":13,")) << file.out;
    EXPECT_EQ(std::string::npos, file.out.find("\"transfer\":0,")) << file.out;
    EXPECT_NE(std::string::npos, file.out.find("\"action\":\"send-file-status\",\"id\":14,\"event\":\"send error"))
        << file.out;
    // A file that cannot be read counts as a bad argument and gives 2, unlike the 1 of a transfer
    // that failed.
    Outcome missing = run(app({"send-file", "--to", "127.0.0.1", "/no/such/file"}));
    EXPECT_EQ(2, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("cannot read /no/such/file"));
    Outcome devices = run(app({"devices"}));
    EXPECT_EQ(0, devices.status);
    EXPECT_NE(std::string::npos, devices.out.find("action=devices id=17"));
    EXPECT_EQ(0, server.stop(SIGTERM).status);
}

TEST(LocalAppToolTest, WatchPrintsUntilInterruptedThenUnregisters) {
    HostServer server;
    ASSERT_TRUE(server.ready);
    int o, e;
    pid_t watcher = spawn(app({"--json", "watch", "--type", "8", "--name", "watcher"}), &o, &e);
    // The watcher has registered and asked for every event once it printed
    // the answer to that request; only then is it interrupted.
    std::string early;
    ASSERT_TRUE(readUntil(o, early, "\"action\":\"set-receive-option\"", 5000)) << early;
    kill(watcher, SIGINT);
    Outcome r = finish(watcher, o, e);
    EXPECT_EQ(0, r.status) << r.err;
    // readUntil has already taken the first lines out of the pipe, so finish returns just the rest
    // and the two are joined. Exactly three lines also means that no event was printed in between.
    std::vector<std::string> jl = lines(early + r.out);
    ASSERT_EQ(3u, jl.size()) << r.out;
    EXPECT_NE(std::string::npos, jl[0].find("\"action\":\"register\",\"id\":1,\"app\":1,")) << jl[0];
    EXPECT_NE(std::string::npos, jl[1].find("\"action\":\"set-receive-option\",\"id\":15,\"result\":0"));
    EXPECT_NE(std::string::npos, jl[2].find("\"action\":\"unregister\",\"id\":2,\"result\":0"));
    EXPECT_EQ(0, server.stop(SIGTERM).status);
}

TEST(LocalAppToolTest, PeersWaitEndsWithFourWhenNoOtherDeviceHasTheType) {
    HostServer server;
    ASSERT_TRUE(server.ready);
    // The asking app is the one app of type 6 here and does not count as a peer, so the wait has
    // to run out. Status 4 keeps this apart from 3 for an unreachable server and 2 for bad
    // arguments.
    Outcome r = run(app({"peers", "--type", "6", "--wait", "1"}));
    EXPECT_EQ(4, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("no app of type 6 on another device within 1 s")) << r.err;
    // The last answer is printed once.
    EXPECT_EQ((std::vector<std::string>{"response action=register id=1 app=1 result=0 meaning=ok",
                                        "response action=search-app id=44 count=0 peers=none result=0 meaning=ok",
                                        "response action=unregister id=2 result=0 meaning=ok"}),
              lines(r.out));
    EXPECT_EQ(0, server.stop(SIGTERM).status);
}

// Received data as watch prints it: text as it stands (escaped where it would
// break the line), anything else in hex; a peer's name cannot break the line.
TEST(LocalAppToolTest, ReceivedDataPrintsAsTextOrHex) {
    // line and json are compared with the end of the output, so a row gives as much of the tail as
    // it needs: the first starts at via, later ones at length or data.
    struct Case {
        const char* what;
        std::string data;
        int32_t kind;
        const char* line;  // the record's end, from "via="
        const char* json;  // the JSON object's end, from "\"via\":"
    } cases[] = {
        {"text", "hello world", 0x1000, "via=tcp kind_code=4096 from=[app 2 type 7 \"demo\" 10.231.7.1] length=11 data=\"hello world\"",
         "\"via\":\"tcp\",\"kind_code\":4096,\"from\":{\"app\":2,\"type\":7,\"name\":\"demo\",\"ip\":\"10.231.7.1\",\"mac\":\"\","
         "\"local\":false},\"length\":11,\"data\":\"hello world\"}"},
        {"one word", "hi", 0x8000, "via=datagram kind_code=32768 from=[app 2 type 7 \"demo\" 10.231.7.1] length=2 data=hi",
         "\"data\":\"hi\"}"},
        {"lines and quotes", "a \"b\"\n\tc\\", 0x8101, "via=large-datagram kind_code=33025 from=[app 2 type 7 \"demo\" 10.231.7.1] length=9 "
         "data=\"a \\\"b\\\"\\n\\tc\\\\\"", "\"data\":\"a \\\"b\\\"\\n\\tc\\\\\"}"},
        {"UTF-8 text", "gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x99\x82", 0x1000, "length=16 data=\"gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x99\x82\"",
         "\"data\":\"gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x99\x82\"}"},
        {"empty", "", 0x1000, "length=0 data=\"\"", "\"length\":0,\"data\":\"\"}"},
        {"a zero byte", std::string("a\0b", 3), 0x1000, "length=3 data_hex=610062", "\"data_hex\":\"610062\"}"},
        {"a control byte", "\x1b[2J", 0x1000, "length=4 data_hex=1b5b324a", "\"data_hex\":\"1b5b324a\"}"},
        {"a lone continuation byte", "\x80", 0x1000, "length=1 data_hex=80", "\"data_hex\":\"80\"}"},
        {"an overlong slash", "\xc0\xaf", 0x1000, "length=2 data_hex=c0af", "\"data_hex\":\"c0af\"}"},
        {"a cut sequence", "ok\xe2\x82", 0x1000, "length=4 data_hex=6f6be282", "\"data_hex\":\"6f6be282\"}"},
        {"a surrogate", "\xed\xa0\x80", 0x1000, "length=3 data_hex=eda080", "\"data_hex\":\"eda080\"}"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0x1000, "length=4 data_hex=f4908080", "\"data_hex\":\"f4908080\"}"},
    };
    // A single unfit byte turns the whole payload into hex: "ok" with a cut sequence gives
    // 6f6be282. Three rows are well-shaped but forbidden UTF-8: c0 af is a two-byte form of the
    // slash, ed a0 80 is the surrogate U+D800, and f4 90 80 80 is U+110000, one past the last code
    // point. In the text row the letter e is written \x65, since a plain e after \x9f would be
    // read as part of that escape.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VESK::ReceiveDataRes event;
        event.nKind = c.kind;
        event.interApp.nAppID = 2;
        event.interApp.nInteractionType = 7;
        // The MAC stays empty and the app is not marked local. The line form leaves both out,
        // while the JSON form prints them as "" and false.
        VESK::copyText(event.interApp.szName, "demo");
        VESK::copyText(event.interApp.szIP, "10.231.7.1");
        // The second half lets the empty row through, whatever setData returns for zero bytes.
        ASSERT_TRUE(event.setData(c.data.data(), static_cast<int32_t>(c.data.size())) || c.data.empty());
        const std::string line = VESK::AppTool::describe(event).line();
        const std::string json = VESK::AppTool::describe(event).json();
        EXPECT_EQ(0u, line.find("event action=receive-data id=20 ")) << line;
        EXPECT_EQ(std::string::npos, line.find('\n')) << line;
        const std::string lineEnd = c.line, jsonEnd = c.json;
        // Guards the substr below: with a shorter line the unsigned difference would wrap around
        // and substr would throw.
        ASSERT_GE(line.size(), lineEnd.size());
        EXPECT_EQ(lineEnd, line.substr(line.size() - lineEnd.size())) << line;
        ASSERT_GE(json.size(), jsonEnd.size());
        EXPECT_EQ(jsonEnd, json.substr(json.size() - jsonEnd.size())) << json;
    }
    // A peer's name with a line break and a quote stays on the line.
    VESK::InterAppChangeRes change;
    // Event type 1 prints as change=added. App id and type are left alone and print as 0.
    change.nEventType = 1;
    VESK::copyText(change.interApp.szName, "evil\nname \"x\"");
    VESK::copyText(change.interApp.szIP, "10.231.7.9");
    const std::string line = VESK::AppTool::describe(change).line();
    EXPECT_EQ("event action=app-change id=45 change=added peer=[app 0 type 0 \"evil\\nname \\\"x\\\"\" 10.231.7.9]", line);
}

namespace {

// Runs args on a simulated device, standard output and error to pipes.
pid_t spawnOn(vesk_test::TestNetwork& net, int device, const std::vector<std::string>& args, int* outFd,
              int* errFd) {
    // net makes the child, so it also has to be waited for through net.wait, as
    // DeviceProgram::stop does, and not with finish.
    return spawnWith([&](const std::function<int()>& body) { return net.spawn(device, body); }, args, outFd, errFd);
}

// A program on a simulated device whose output is read as it comes.
struct DeviceProgram {
    DeviceProgram(vesk_test::TestNetwork& net, int device, const std::vector<std::string>& args)
        : net(net), pid(spawnOn(net, device, args, &outFd, &errFd)) {}
    ~DeviceProgram() {
        if (pid > 0) stop(SIGKILL);
    }
    // Adds to out, so needles seen earlier still match and stop can return the output from its
    // beginning.
    bool saw(const std::string& needle, int ms) { return readUntil(outFd, out, needle, ms); }
    // Signals it (unless 0), reads the rest of its output and its status.
    Outcome stop(int sig) {
        // 0 is for a program that is expected to end by itself; the reads below then block until
        // it does.
        if (sig != 0) kill(pid, sig);
        Outcome r;
        r.out = out + drain(outFd);
        r.err = drain(errFd);
        r.status = net.wait(pid, 20000);
        // Marks the program as reaped, so that the destructor does not signal or wait for it
        // again.
        pid = -1;
        return r;
    }
    vesk_test::TestNetwork& net;
    // Has to stand before pid: members are initialized in this order, and spawnOn writes both
    // descriptors while pid is being initialized. Declared after pid, they would be set back to -1
    // and the pipes lost.
    int outFd = -1, errFd = -1;
    pid_t pid;
    std::string out;
};

}  // namespace

TEST(LocalAppToolTest, PeersWaitsUntilAnAppOnAnotherDeviceIsListed) {
    // Declared ahead of the programs and so destroyed after them, since their destructors still
    // wait through net.
    vesk_test::TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    DeviceProgram serverA(net, 0, {VESK_SERVER}), serverB(net, 1, {VESK_SERVER});
    // The probe runs on the device itself, because each server listens on its own device's
    // loopback address. runOn hands back what the function returned, so 0 stands for an accepted
    // connection.
    for (int device : {0, 1}) {
        ASSERT_TRUE(vesk_test::waitFor(
            [&] { return net.runOn(device, [] { return vesk_test::portAccepts("127.0.0.1", 20014) ? 0 : 1; }) == 0; },
            5000))
            << device;
    }
    // The wait starts while device B has no app of the type at all; an app of
    // device A itself, which the list does not mark as local, does not end it.
    DeviceProgram near(net, 0, {VESK_APP, "watch", "--type", "9", "--name", "near"});
    ASSERT_TRUE(near.saw("action=set-receive-option", 5000)) << near.out;
    DeviceProgram peers(net, 0, {VESK_APP, "peers", "--type", "9", "--wait", "30"});
    // Once near is printed, the command has had an answer with an app of type 9 and is still
    // waiting. far is started after that, so it is far's arrival that ends the wait.
    ASSERT_TRUE(peers.saw("[app 1 type 9 \"near\" 10.231.7.1]", 5000)) << peers.out;
    DeviceProgram watcher(net, 1, {VESK_APP, "watch", "--type", "9", "--name", "far"});
    ASSERT_TRUE(watcher.saw("action=set-receive-option", 5000)) << watcher.out;
    // No signal is sent: the command has to end by itself. Status 0 and not 4 shows that it found
    // a peer before its 30 s ran out.
    Outcome found = peers.stop(0);
    EXPECT_EQ(0, found.status) << found.out << found.err;
    std::vector<std::string> printed = lines(found.out);
    ASSERT_GE(printed.size(), 3u) << found.out;
    // The unregister answer comes last, so the final list is the line before it. How many lists
    // were printed earlier is not fixed, hence the count from the end.
    const std::string& last = printed[printed.size() - 2];
    EXPECT_EQ(0u, last.find("response action=search-app id=44 count=")) << found.out;
    // Both apps have id 1, because each device's server gives out its own ids; the address tells
    // them apart.
    EXPECT_NE(std::string::npos, last.find("[app 1 type 9 \"far\" 10.231.7.2] result=0 meaning=ok")) << found.out;
    EXPECT_NE(std::string::npos, last.find("[app 1 type 9 \"near\" 10.231.7.1]")) << found.out;
    // The watching apps go before the servers, as each still needs its server to answer the
    // unregister request it makes on SIGINT.
    for (DeviceProgram* app : {&watcher, &near}) EXPECT_EQ(0, app->stop(SIGINT).status);
    for (DeviceProgram* server : {&serverA, &serverB}) EXPECT_EQ(0, server->stop(SIGTERM).status);
}

TEST(LocalAppToolTest, WatchPrintsWhatReachesItsApp) {
    HostServer server;
    ASSERT_TRUE(server.ready);
    int o, e;
    // The watcher is the first app of type 8 and so gets id 1, the one the sends below address.
    // Each send command registers with the same type, gets id 2 and frees it when it ends, which
    // is why both records name app 2.
    pid_t watcher = spawn(app({"watch", "--type", "8", "--name", "watcher"}), &o, &e);
    std::string seen;
    ASSERT_TRUE(readUntil(o, seen, "action=set-receive-option", 5000)) << seen;
    // A message with a line break, and a datagram that is not text, sent to
    // the watching app (app 1) of this device.
    Outcome text = run(app({"send", "--type", "8", "--to", "127.0.0.1", "--app", "1", "two\nlines"}));
    EXPECT_EQ(0, text.status) << text.out << text.err;
    EXPECT_TRUE(readUntil(o, seen, "data=\"two\\nlines\"", 5000)) << seen;
    // The byte ff cannot occur in UTF-8, so the payload is printed in hex. A zero byte could not
    // be tested this way, because it would end the command-line argument.
    Outcome binary = run(app({"send", "--type", "8", "--to", "127.0.0.1", "--app", "1", "--via", "udp", "\xff\x01"}));
    EXPECT_EQ(0, binary.status) << binary.out << binary.err;
    EXPECT_TRUE(readUntil(o, seen, "data_hex=ff01", 5000)) << seen;
    kill(watcher, SIGINT);
    Outcome r = finish(watcher, o, e);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> received;
    // Other lines may stand between the records, so just the received data is picked out. Two
    // entries then mean that each message arrived once.
    for (const std::string& l : lines(seen + r.out)) {
        if (l.find("action=receive-data") != std::string::npos) received.push_back(l);
    }
    ASSERT_EQ(2u, received.size()) << seen << r.out;
    // The length counts the bytes before escaping: 3 + 1 + 5 = 9 for "two", the line break and
    // "lines". The send was given no --name, so the sender shows as UNKNOWN.
    EXPECT_EQ("event action=receive-data id=20 via=tcp kind_code=4096 from=[app 2 type 8 \"UNKNOWN\" 127.0.0.1] "
              "length=9 data=\"two\\nlines\"",
              received[0]);
    EXPECT_EQ("event action=receive-data id=20 via=datagram kind_code=32768 from=[app 2 type 8 \"UNKNOWN\" 127.0.0.1] "
              "length=2 data_hex=ff01",
              received[1]);
    EXPECT_EQ(0, server.stop(SIGTERM).status);
}
