// UDP content transfer on simulated devices: a device-side engine whose
// type-7 receive directory for app 2 is /sdcard/in/, driven by commands
// from the test and reporting what it did as lines:
//
//   receiver: ready | file name=<n> size=<s> data=<digest> | ends complete=<c> cancelled=<x>
//   sender:   sent id=<id> | done complete=<c> cancelled=<x> records=<r> ms=<t> cpu=<process CPU ms>
//             | record type=<hex> index=<i> count=<n> current=<c> total=<t> name=<n> ... records end
//
// Commands: quit, files, ends, exists <path> (receiver: found=<0|1>),
// cancel <id> (receiver: cancelRecvContent),
// pause, resume, cancel, records (sender: its request, its records).
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "net/ContentNetSupport.h"
#include "net/DatagramNetSupport.h"
#include "transport/datagram/NetworkBroadcast.h"

namespace udp_content_net {

using datagram_net::Channel;
using vesk_test::TransferEvent;
using vesk_test::TransferEvents;
using zU::Common::FileTransferMessage;

constexpr int kType = 7;
const char* const kInbox = "/sdcard/in/";
const char* const kOutbox = "/sdcard/out/";

// Data bytes of one packet for a base name of n characters.
constexpr int roomFor(int nameLength) { return 1461 - 9 - nameLength; }

struct Ends {
    size_t complete = 0;   // receiver: completion records; sender: final progress (current = total)
    size_t cancelled = 0;  // ends without success (-3)
};

inline Ends countEnds(TransferEvents& events, bool sender) {
    Ends e;
    std::set<uint32_t> finished;  // content indexes whose whole size was reported
    for (const TransferEvent& r : events.all()) {
        if (vesk_test::isEndWithoutSuccess(r)) {
            ++e.cancelled;
        } else if (!sender && r.packetType == FileTransferMessage::ZU_FTMSG_COMPLETE) {
            ++e.complete;
        } else if (sender && r.packetType == FileTransferMessage::ZU_FTMSG_PROGRESS && r.current == r.total) {
            finished.insert(r.index);
        }
    }
    if (sender) e.complete = finished.size();
    return e;
}

// The files below dir (name relative to it, "sub/a.bin"), sorted by name,
// one "file" line each, then "files end".
inline void listFiles(const std::string& dir, const std::string& prefix, std::vector<std::string>* names) {
    DIR* d = opendir((dir + prefix).c_str());
    if (d == nullptr) return;
    std::vector<std::string> entries;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] != '.') entries.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& e : entries) {
        struct stat info;
        if (stat((dir + prefix + e).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            listFiles(dir, prefix + e + "/", names);
        } else {
            names->push_back(prefix + e);
        }
    }
}

inline void reportFiles(Channel& ch, const std::string& dir) {
    std::vector<std::string> names;
    listFiles(dir, "", &names);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string bytes = vesk_test::readFile(dir + n);
        ch.report("file name=%s size=%zu data=%s", n.c_str(), bytes.size(), datagram_net::digest(bytes).c_str());
    }
    ch.report("files end");
}

// nakIdle and receiveTimeOut (ticks, 0 for the usual) shorten the
// reception's silences.
inline int receiverDevice(Channel& ch, bool withDirectory = true, long nakIdle = 0, long receiveTimeOut = 0) {
    zU::Common::NetworkBroadcast service;
    service.setContentTimesForTest(0, nakIdle, receiveTimeOut);
    TransferEvents events;
    events.install(service);
    VESK::Common::APPInfo app;
    app.localAppID = 2;
    if (withDirectory && service.setContentDirectory(kInbox, kType, &app) != 1) return 10;
    if (service.Start(zU::Common::ZU_BROADCAST_PORT) != 1) return 11;
    ch.report("ready");
    while (true) {
        const std::string cmd = ch.awaitCommand(180000);
        if (cmd.empty()) return 12;
        if (cmd == "quit") break;
        if (cmd == "files") reportFiles(ch, kInbox);
        if (cmd.compare(0, 7, "exists ") == 0) {
            struct stat info;
            ch.report("exists path=%s found=%d", cmd.substr(7).c_str(), stat(cmd.substr(7).c_str(), &info) == 0);
        }
        if (cmd.compare(0, 7, "cancel ") == 0) {
            ch.report("cancelled found=%d", service.cancelRecvContent(std::stoul(cmd.substr(7))));
        }
        if (cmd == "ends") {
            const Ends e = countEnds(events, false);
            ch.report("ends complete=%zu cancelled=%zu tasks=%d", e.complete, e.cancelled,
                      service.getContentTaskCount(false));
        }
    }
    service.Stop();
    return 0;
}

// Sends the contents that make attaches (after writing what they name) in
// one request to peer, or in that many requests of the same contents.
// firstPacketWait (ticks, 0 for the usual) shortens the first packet's
// waits. The commands pause, resume and cancel act on the first request;
// stop ends every task towards peer, as when the peer's apps are gone.
inline int sendingDevice(Channel& ch, const std::string& peer,
                         const std::function<bool(VESK::Common::Aggregate&)>& make, long firstPacketWait = 0,
                         int requests = 1) {
    zU::Common::NetworkBroadcast service;
    service.setContentTimesForTest(firstPacketWait, 0, 0);
    TransferEvents events;
    events.install(service);
    if (service.Start(zU::Common::ZU_BROADCAST_PORT) != 1) return 20;
    mkdir(kOutbox, 0777);
    VESK::Common::Aggregate contents;
    if (!make(contents)) return 21;
    VESK::Common::APPInfo a;
    a.localAppID = 1;
    a.remoteAppID = 2;
    a.interactionType = kType;
    zU::Common::NetworkInfo target("default", peer, &a);
    target.broadcastAddr = peer;
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    const long long startCpuMs = (before.ru_utime.tv_sec + before.ru_stime.tv_sec) * 1000LL +
                                 (before.ru_utime.tv_usec + before.ru_stime.tv_usec) / 1000;
    const long long start = datagram_net::nowMs();
    const unsigned long id = service.sendContents(&contents, &target, kType, 1);
    for (int i = 1; i < requests; ++i) {
        if (service.sendContents(&contents, &target, kType, 1) == 0) return 22;
    }
    contents.clearAllObject();
    ch.report("sent id=%lu", id);
    if (id == 0) return 22;
    bool done = false;
    while (true) {
        const std::string cmd = ch.awaitCommand(20);
        if (cmd == "quit") break;
        if (cmd == "pause") ch.report("paused found=%d", service.pauseSendContent(id, true));
        if (cmd == "resume") ch.report("resumed found=%d", service.pauseSendContent(id, false));
        if (cmd == "cancel") ch.report("cancelled found=%d", service.cancelSendContent(id));
        if (cmd == "stop") {
            service.stopUDPTask(peer);
            ch.report("stopped");
        }
        if (cmd == "records") {
            for (const TransferEvent& r : events.all()) {
                ch.report("record type=%x index=%u count=%u current=%llu total=%llu name=%s", r.packetType, r.index,
                          r.count, static_cast<unsigned long long>(r.current),
                          static_cast<unsigned long long>(r.total), r.name.c_str());
            }
            ch.report("records end");
        }
        if (!done && service.getContentTaskCount(true) == 0) {
            done = true;
            const Ends e = countEnds(events, true);
            size_t finals = 0;
            for (const TransferEvent& r : events.all()) finals += r.fromSender ? 1 : 0;
            rusage use;
            getrusage(RUSAGE_SELF, &use);
            const long long cpuMs = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000LL +
                                    (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
            ch.report("done complete=%zu cancelled=%zu records=%zu ms=%lld cpu=%lld", e.complete, e.cancelled, finals,
                      datagram_net::nowMs() - start, cpuMs - startCpuMs);
        }
    }
    service.Stop();
    return 0;
}

// Sends files of the given sizes (named f<i>.bin, contents
// filePattern(size, i)) in one request to peer.
inline int senderDevice(Channel& ch, const std::string& peer, const std::vector<size_t>& sizes, unsigned seed = 0,
                        long firstPacketWait = 0, int requests = 1) {
    return sendingDevice(
        ch, peer,
        [&](VESK::Common::Aggregate& contents) {
            for (size_t i = 0; i < sizes.size(); ++i) {
                const std::string path = std::string(kOutbox) + "f" + std::to_string(i + seed) + ".bin";
                if (!vesk_test::writeBytes(path, vesk_test::filePattern(sizes[i], static_cast<unsigned>(i + seed)))) {
                    return false;
                }
                contents.attach(new VESK::Common::Content(path, VESK::Common::ZU_FILETYPE));
            }
            return true;
        },
        firstPacketWait, requests);
}

}  // namespace udp_content_net
