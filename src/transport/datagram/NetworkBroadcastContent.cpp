// Datagram engine, UDP content transfer, sending side: send requests and
// their tasks, the send loop of one content with its window, the first
// packet's retries, pause and cancel, the "zUCak" / "zUNak" handlers, the
// retransmission timer and stopping content tasks.
//
//   "zUCon"  header | u32 LE task id | i32 LE order | u8 n | name (n)
//            | order 0: 64-byte description, big-endian | data orders: data
//   "zUCak" / "zUNak" (19 bytes)  header | i32 BE task id | i32 BE order
//
// Orders: 0 first packet, 1, 2, ... data (the last one with 0x40000000
// set), -3 cancel, -4 pause. A datagram never exceeds 1472 bytes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "common/ByteCodec.h"
#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/ContentRequestID.h"
#include "transport/base/ContentPacketCodec.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/base/FileUtils.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/datagram/RecvContentTask.h"
#include "transport/datagram/SendContentTask.h"
#include "transport/base/TickClock.h"
#include "transport/base/TransferProgressStep.h"
#include "transport/datagram/ContentDirectoryWalk.h"
#include "transport/datagram/UdpContentWire.h"

namespace zU {
namespace Common {

using VESK::Common::Aggregate;
using VESK::Common::Content;
using VESK::Common::Inet_ntoa;
using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

namespace {

// Start argument of a task's thread. Its shared reference keeps the task alive even if the map
// entry goes before the thread has run; thread_sendContent copies both fields and deletes the
// argument, and createSendContentTask deletes it when no thread could be made.
struct SendThreadArg {
    NetworkBroadcast* service;
    std::shared_ptr<SendContentTask> task;
};

// INADDR_ANY as the source makes sendDatagram leave the local address to the system. The resends
// and probes below go out this way, from the task's own socket.
in_addr anySource() {
    in_addr a;
    a.s_addr = htonl(INADDR_ANY);
    return a;
}

// A content to walk as a tree: one whose name opens as a directory (in-memory
// data has no name on disk).
bool isDirectoryContent(Content* c) {
    // Either type bit is enough to go on to the disk check, so a path typed as a file that turns
    // out to be a directory is walked as a tree as well.
    const int type = c->getType();
    if ((type & (VESK::Common::ZU_DIRECTORYTYPE | VESK::Common::ZU_FILETYPE)) == 0) return false;
    return isDirectory(c->getName());
}

// Waits on the task's signal for at most us microseconds; the caller holds
// taskMutex.
void waitProgressUs(SendContentTask* task, long long us) {
    // The timed wait takes an absolute time, so the deadline is built from the clock and its
    // nanoseconds are carried. With us = 2500000 at x.7 s, tv_sec grows by 2 and tv_nsec reaches
    // 1200000000, which becomes one more second and 200000000. The result of the wait is dropped:
    // callers check the task's state again, whether a signal, the time-out or a spurious wake-up
    // ended it.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(us / 1000000);
    until.tv_nsec += static_cast<long>(us % 1000000) * 1000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&task->progressed, &task->taskMutex, &until);
}

void waitProgress(SendContentTask* task, int ms) { waitProgressUs(task, static_cast<long long>(ms) * 1000); }

// The whole "zUCon" datagram of the packet at buf (new[], NULL when it cannot
// be made) and the order written in it.
char* contentMessage(const char* buf, int len, const SendContentTask& task, int32_t* order, int* messageLen) {
    // The order is read back from bytes 4 to 7 of the packet, behind the task id, so the order
    // kept for resending cannot differ from the one on the wire. The caller must have written it
    // there before. The returned message belongs to the caller.
    VESK::ByteReader(buf + 4, 4).getI32Le(*order);
    char* message = nullptr;
    if (allocPacket(task.interactionType, &task.appInfo, ZU_TAG_CONTENT, ZU_PACKET_TAG_LEN, buf, len, &message,
                    messageLen) == 0) {
        ZULOGW("allocPacket fail!");
        return nullptr;
    }
    return message;
}

// Microseconds of the monotonic clock, for the send and acknowledgement times and the probes. The
// retransmission timer counts in getCurrentMilliSeconds ticks instead; the two must not be mixed.
long long nowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

// ---- requests ----------------------------------------------------------------

unsigned long NetworkBroadcast::sendContent(Content* content, NetworkInfo* target, ZUInteractionType type,
                                            int mode) {
    if (content == nullptr || target == nullptr) return 0;
    // The caller's content is only borrowed: it sits in a local list while sendContents copies it,
    // and is detached before that list is destroyed, so it stays the caller's whatever the result.
    Aggregate one;
    one.attach(content);
    const unsigned long id = sendContents(&one, target, type, mode);
    one.detach(content);
    return id;
}

unsigned long NetworkBroadcast::sendContents(Aggregate* contents, NetworkInfo* target, ZUInteractionType type,
                                             int mode) {
    // Builds copies and names side by side: entry i of names is the announced name of item i of
    // copies, so whatever adds to one list must add to the other. Contents with a count of 0 are
    // skipped, and a request left with none returns 0 without making a task.
    if (contents == nullptr || target == nullptr || contents->size() == 0 || mode != 1) return 0;
    Aggregate* copies = new (std::nothrow) Aggregate();
    if (copies == nullptr) {
        ZULOGE("Out of memory!");
        return 0;
    }
    std::vector<std::string> names;
    for (int i = 0; i < contents->size(); ++i) {
        Content* c = static_cast<Content*>(contents->item(i));
        if (c == nullptr) continue;
        Content* copy = CopyNewContent(c);
        if (copy == nullptr) {
            ZULOGE("Out of memory!");
            // One failed copy gives up the whole request: both lists are emptied, and the size
            // check after the loop returns 0, so a request is not sent with some of its contents
            // silently left out.
            copies->clearAllObject();
            names.clear();
            break;
        }
        if (copy->getCount() == 0) {
            delete copy;
            continue;
        }
        if (isDirectoryContent(copy)) {
            // Its files, one content each, named within the tree.
            if (!listDirectoryContents(copy->getName(), copies, &names)) {
                // A failed walk is only logged. The request goes on with the contents the list
                // holds, and is refused below only if there are none.
                ZULOGW("Cannot walk the directory %s", copy->getNameChar());
            }
            delete copy;
            continue;
        }
        // A directory-typed path that is a file is sent as a file.
        if ((copy->getType() & VESK::Common::ZU_DIRECTORYTYPE) != 0) copy->setType(VESK::Common::ZU_FILETYPE);
        copies->attach(copy);
        names.push_back(getContentNameWithDirectory(copy->getName(), false, ""));
    }
    if (copies->size() == 0) {
        delete copies;
        return 0;
    }
    // From here copies belongs to createSendContentTask, also when that refuses the request.
    return createSendContentTask(copies, target, type, &names);
}

unsigned long NetworkBroadcast::checkSendTaskID(unsigned long id) {
    MutexLock lock(&m_content.sendMutex);
    // One pass is enough because the map is sorted with the id in the upper half of the key, so
    // ids come in ascending order. With ids 5, 5 (another address), 6 and 9, a start at 5 moves to
    // 6, then to 7, and 7 is returned. The id is not reserved: the lock is gone when the caller
    // gets it.
    uint32_t next = static_cast<uint32_t>(id);
    for (const auto& entry : m_content.sendTasks) {
        if (static_cast<uint32_t>(entry.first >> 32) == next) ++next;
    }
    return next;
}

unsigned long NetworkBroadcast::createSendContentTask(Aggregate* copies, const NetworkInfo* target,
                                                      ZUInteractionType type, std::vector<std::string>* names) {
    // Frees the copies on each way out before the task holds them. After pContents is set this
    // must not be used any more, or the list would have two owners.
    auto refuse = [copies]() {
        copies->clearAllObject();
        delete copies;
        return 0UL;
    };
    if (target->networkType != 1) {
        ZULOGE("Wrong pNetInfo->networkType!");
        return refuse();
    }
    if (!readyToSendTo(target)) return refuse();
    in_addr address{};
    // An empty broadcastAddr falls back to the target's ip here, whereas for the plain datagram
    // sends it stands for 255.255.255.255. inet_pton gives 1 only for a complete dotted address,
    // so host names and malformed text are refused.
    const std::string peer = target->broadcastAddr.empty() ? target->ip : target->broadcastAddr;
    if (inet_pton(AF_INET, peer.c_str(), &address) != 1) {
        ZULOGE("UDP content target %s is not an IPv4 address", peer.c_str());
        return refuse();
    }
    APPInfo app;
    app.interactionType = type;
    // A target without APPInfo gets a default one that carries just the interaction type. The task
    // stores id 0 for now; the real id is chosen under the map lock below.
    std::shared_ptr<SendContentTask> task(new (std::nothrow) SendContentTask(
        0, type, target->appInfo != nullptr ? *target->appInfo : app));
    if (!task) {
        ZULOGE("Out of memory!");
        return refuse();
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        ZULOGE("Cannot create datagram socket: %s", strerror(errno));
        return refuse();
    }
    // Never blocks: a full socket buffer is waited for with poll, so no
    // lock is ever held across a blocked send.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    task->udpSock = sock;
    task->pContents = copies;
    task->nContentCount = static_cast<uint32_t>(copies->size());
    // Names are taken over only when there is one for each content. Otherwise the resize leaves
    // empty strings, which the loop fills with base names. Either way wireNames ends with one
    // entry per content, which the task thread relies on when it indexes by content number without
    // a check.
    if (names != nullptr && names->size() == static_cast<size_t>(copies->size())) task->wireNames.swap(*names);
    task->wireNames.resize(static_cast<size_t>(copies->size()));
    for (int i = 0; i < copies->size(); ++i) {
        Content* c = static_cast<Content*>(copies->item(i));
        if (c == nullptr) continue;
        task->ullTotalSize += c->getSize();
        std::string& name = task->wireNames[static_cast<size_t>(i)];
        if (name.empty()) name = getContentNameWithDirectory(c->getName(), false, "");
    }
    task->dest.sin_family = AF_INET;
    task->dest.sin_port = htons(ZU_BROADCAST_PORT);
    task->dest.sin_addr = address;
    unsigned long long key = 0;
    {
        MutexLock lock(&m_content.sendMutex);
        // The id is chosen and the task inserted in one hold of the lock, so two requests starting
        // together cannot take the same id. It is made unique over all addresses, although the key
        // holds the address too, because cancel and pause look a task up by its id alone.
        uint32_t id = newContentRequestID();
        for (const auto& entry : m_content.sendTasks) {
            if (static_cast<uint32_t>(entry.first >> 32) == id) ++id;
        }
        task->requestID = id;
        key = createMapKey(address.s_addr, id);
        m_content.sendTasks[key] = task;
    }
    ZULOGD("Add new send content task, ip=%s, s_addr=%ld, nRequestID=%ld, ", peer.c_str(),
           static_cast<long>(address.s_addr), static_cast<long>(task->requestID));
    SendThreadArg* arg = new (std::nothrow) SendThreadArg{this, task};
    // Counted before the thread exists: the thread lowers the count as its last step, and
    // stopContentTasks waits for 0, so counting afterwards could let a stop return while a new
    // thread is just starting.
    ++m_content.threads;
    if (arg == nullptr ||
        OSAbstractLayer::osal_create_thread(&task->thread, &NetworkBroadcast::thread_sendContent, arg) != 0) {
        --m_content.threads;
        delete arg;
        // Without a thread nobody would remove the entry, so it is erased here; the task goes when
        // its last reference does. The caller gets 0 and no callback is called for the contents.
        MutexLock lock(&m_content.sendMutex);
        m_content.sendTasks.erase(key);
        return 0;
    }
    return task->requestID;
}

int NetworkBroadcast::cancelSendContent(unsigned long id) {
    MutexLock lock(&m_content.sendMutex);
    for (auto& entry : m_content.sendTasks) {
        if (entry.second->requestID == static_cast<uint32_t>(id)) {
            // The command is only recorded here; the task's own thread acts on it and tells the
            // peer and the local app. The signal is sent without taskMutex and may fall just
            // before the send loop starts to wait, but that wait lasts 100 ms at most, so the
            // command is still seen soon.
            entry.second->nCommand = SendContentTask::ZU_NETWORK_SENDER_CANCEL;
            pthread_cond_broadcast(&entry.second->progressed);
            return 1;
        }
    }
    return 0;
}

int NetworkBroadcast::pauseSendContent(unsigned long id, bool pause) {
    MutexLock lock(&m_content.sendMutex);
    for (auto& entry : m_content.sendTasks) {
        if (entry.second->requestID == static_cast<uint32_t>(id)) {
            // A pause takes effect in the send loop of a content. While the first packet still
            // awaits its acknowledgement only a cancel is looked at, so that exchange finishes
            // first. Resuming sets the command back to send, and the loop carries on with the next
            // order it had reached.
            entry.second->nCommand =
                pause ? SendContentTask::ZU_NETWORK_SENDER_PAUSE : SendContentTask::ZU_NETWORK_SENDER_SEND;
            pthread_cond_broadcast(&entry.second->progressed);
            return 1;
        }
    }
    return 0;
}

int NetworkBroadcast::getSendContentTaskNum() {
    MutexLock lock(&m_content.sendMutex);
    return countSendingContentTasks();
}

int NetworkBroadcast::countSendingContentTasks() const {
    int n = 0;
    for (const auto& entry : m_content.sendTasks) n += entry.second->running ? 1 : 0;
    return n;
}

bool NetworkBroadcast::takeSendSlot(SendContentTask* task, int limit) {
    // Counted and taken in one hold, so that tasks starting together never
    // send more at once than the limit.
    MutexLock lock(&m_content.sendMutex);
    if (countSendingContentTasks() >= limit) return false;
    // When the service has stopped, the slot is still granted but running stays false. The task
    // then goes through its contents without sending, and each one reports its cancel to the local
    // app.
    task->running = m_fRunning.load();
    return true;
}

int NetworkBroadcast::getContentTaskCount(bool send) {
    if (send) {
        MutexLock lock(&m_content.sendMutex);
        return static_cast<int>(m_content.sendTasks.size());
    }
    MutexLock lock(&m_content.recvMutex);
    return static_cast<int>(m_content.recvTasks.size());
}

void NetworkBroadcast::setContentTimesForTest(long firstPacketWait, long nakIdle, long receiveTimeOut) {
    if (firstPacketWait > 0) m_content.firstPacketWait = firstPacketWait;
    if (nakIdle > 0) m_content.nakIdle = nakIdle;
    if (receiveTimeOut > 0) m_content.receiveTimeOut = receiveTimeOut;
}

// nCommand is atomic, so the task thread reads it without sendMutex, under which cancel, pause and
// stop write it.
int NetworkBroadcast::getSendContentTaskStatus(const SendContentTask* task) { return task->nCommand.load(); }

// ---- the task thread -------------------------------------------------------------

unsigned int NetworkBroadcast::thread_sendContent(void* arg) {
    // Nobody joins this thread. A stop waits on the thread count instead, which is why the count
    // is lowered last.
    pthread_detach(pthread_self());
    SendThreadArg* start = static_cast<SendThreadArg*>(arg);
    NetworkBroadcast* self = start->service;
    std::shared_ptr<SendContentTask> task = start->task;
    delete start;
    self->runSendContentTask(task.get());
    {
        MutexLock lock(&self->m_content.sendMutex);
        // The key is rebuilt from the same address and id it was inserted under. Once the entry is
        // gone, late acknowledgements find no task; a handler that already fetched the task keeps
        // it alive through its own reference.
        self->m_content.sendTasks.erase(createMapKey(task->dest.sin_addr.s_addr, task->requestID));
    }
    // The reference is dropped before the count: when the count reaches 0 a waiting stop may
    // return and the service may be destroyed, so nothing after the decrement may touch self or
    // the task.
    task.reset();
    --self->m_content.threads;
    return 0;
}

void NetworkBroadcast::runSendContentTask(SendContentTask* task) {
    Content* first = static_cast<Content*>(task->pContents->item(0));
    const unsigned long long firstSize = first != nullptr ? first->getSize() : 0;
    // An empty first content gives the limit of the smallest one, 1 byte.
    const unsigned long long quotient = 0x100000ULL / (firstSize > 0 ? firstSize : 1) + 1;
    const int limit = quotient < 3 ? 3 : (quotient > 0x100001ULL ? 0x100001 : static_cast<int>(quotient));
    // Waits for a slot by trying again every 100 ms. A stop of the service ends the wait, and
    // every content then reports a cancel, so the local app is not left waiting for an outcome.
    while (!takeSendSlot(task, limit)) {
        if (!m_fRunning || m_fStop != 0) {
            // Never sent: the local app still hears of the end.
            for (uint32_t i = 0; i < task->nContentCount; ++i) {
                Content* c = static_cast<Content*>(task->pContents->item(static_cast<int>(i)));
                if (c == nullptr) continue;
                content_packet_s info{};
                info.requestID = task->requestID;
                info.size = c->getSize();
                info.totalSize = task->ullTotalSize;
                info.count = task->nContentCount;
                info.index = i + 1;
                sendTaskCallbackFunc(ZU_CANCELPACKET, &info, task, task->wireNames[i], 0);
            }
            return;
        }
        usleep(100 * 1000);
    }
    const long started = getCurrentMilliSeconds();
    for (uint32_t i = 0; i < task->nContentCount; ++i) {
        task->nContentIndex = i + 1;
        Content* c = static_cast<Content*>(task->pContents->item(static_cast<int>(i)));
        // The result is not needed, because running decides about the rest. A content ended by a
        // cancel or a stop clears it, so the following contents return at once, each with its own
        // cancel callback. A first packet that merely got no answer leaves it set, and the next
        // content is tried.
        if (c != nullptr) sendContentTaskInternal(c, task);
        MutexLock lock(&task->taskMutex);
        const SendContentTask::Counts& n = task->counts;
        ZULOGI("Content %u of task %ld: time-outs %d, fast resends %d, partial resends %d, loss resends %d, "
               "probes %d, duplicate acknowledgements %d, round trip %lld us",
               i + 1, static_cast<long>(task->requestID), n.timeOuts, n.fastResends, n.partialResends,
               n.lossResends, n.probes, n.dupAcks, task->fineRtt);
        // Every content counts its orders from 0 again, so the acknowledgement, window and timer
        // state of the finished one must be cleared before the next starts. The lock taken for the
        // log line above still covers this.
        task->resetStatus(getCurrentMilliSeconds());
    }
    const long spent = getTickAgeNow(started);
    ZULOGD("Content Send cost time:%ld ms", spent);
    // Small contents can finish within one tick; the check keeps the rate from dividing by 0.
    if (spent > 0) {
        ZULOGD("Content Send rate: %f M/bytes!",
               static_cast<double>(task->ullTotalSize) * 1000.0 / 1024 / 1024 / static_cast<double>(spent));
    }
    // Frees the slot for the tasks waiting in takeSendSlot.
    task->running = false;
}

int NetworkBroadcast::sendContentPacket(char* buf, int len, SendContentTask* task, bool wait) {
    if (task == nullptr) {
        ZULOGE("pTask == NULL");
        return -1;
    }
    if (task->udpSock == -1) {
        ZULOGW("pTask->udpSock == OSAL_INVALID_SOCKET!");
        return -1;
    }
    int32_t order = 0;
    int messageLen = 0;
    char* message = contentMessage(buf, len, *task, &order, &messageLen);
    if (message == nullptr) return -1;
    UDPPack pack;
    pack.packType = ZU_UDP_PACK_CONTENT;
    pack.requestID = task->requestID;
    pack.packetOrder = order;
    pack.buf = message;
    pack.bufLen = messageLen;
    // Data packets go through keepContentPacket and sendContentBatch; this
    // path sends the first packet and the pause and cancel packets.
    const int result = sendUDPPacket(pack, task, wait);
    delete[] message;
    return result;
}

bool NetworkBroadcast::keepContentPacket(char* buf, int len, SendContentTask* task, OutBatch* batch) {
    int32_t order = 0;
    int messageLen = 0;
    char* message = contentMessage(buf, len, *task, &order, &messageLen);
    if (message == nullptr) return false;
    // The batch takes the message over from here. On failure nothing was added, and the packets
    // collected before stay valid for sending.
    batch->add(message, messageLen, order, task->dest);
    return true;
}

int NetworkBroadcast::sendContentBatch(SendContentTask* task, OutBatch* batch) {
    if (batch->count == 0) return 0;
    // The datagrams become the kept packets for resending (one lock for the
    // batch) and are sent from there: acknowledgements that come during the
    // send only retire them, so the data stay until the call is done.
    {
        MutexLock lock(&task->taskMutex);
        const long long us = nowUs();
        for (int i = 0; i < batch->count; ++i) {
            UDPPack kept;
            kept.packType = ZU_UDP_PACK_CONTENT;
            kept.requestID = task->requestID;
            kept.packetOrder = batch->orders[i];
            kept.bufLen = static_cast<int>(batch->iov[i].iov_len);
            kept.buf = batch->messages[i];
            task->addUDPPack(kept);
            task->noteSent(kept.packetOrder, us);
            task->nLastSendOrder = kept.packetOrder;
            // One round trip is timed at a time: only if none is running does a packet become the
            // timed one, and the retransmission timer starts from it.
            if (!task->rttTiming) {
                const long now = getCurrentMilliSeconds();
                task->rttTiming = true;
                task->rttStartTime = now;
                task->rttOrder = kept.packetOrder;
                task->resetRetransTimer(now);
            }
        }
        batch->kept = true;
        // Kept packets from the batch's first order on must outlast the send, since the message
        // headers point into them. The flag is masked off to get the plain order: a batch that is
        // just the last packet, 0x40000007, protects from order 7.
        task->setSendingFrom(batch->orders[0] & ~ZU_LASTPACKET_FLAG);
    }
    // Sent once without waiting, without the per-datagram bookkeeping of
    // sendUDPPacket; only a full socket buffer waits. A packet not sent
    // stays kept, and the retransmission timer recovers it.
    int result = 0;
    // sendmmsg may take only some of the messages. If 10 of 16 went out, done is 10 and the next
    // call starts at the eleventh header with 6 left. The loop is left by break, not by return,
    // because the protection of the kept packets has to be lifted below on every path.
    for (int done = 0; done < batch->count;) {
        if (!m_fRunning || !task->running) {
            result = -1;
            break;
        }
        const int sent = sendmmsg(static_cast<int>(task->udpSock), batch->headers + done,
                                  static_cast<unsigned int>(batch->count - done), MSG_NOSIGNAL);
        if (sent > 0) {
            done += sent;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ZULOGE("sendUDPData sendto [%s] error: %d", Inet_ntoa(task->dest.sin_addr).c_str(), errno);
            result = -2;
            break;
        }
        // Only a stop (-2) ends the sending here. After a time-out or a poll error the loop simply
        // calls sendmmsg again, which reports a lasting error itself.
        if (waitSocket(task->udpSock, true, 10000, task) == -2) {
            result = -1;
            break;
        }
    }
    {
        MutexLock lock(&task->taskMutex);
        // No packet order reaches INT32_MAX, so from here acknowledged packets can be freed again.
        task->setSendingFrom(INT32_MAX);
    }
    batch->clear();
    return result;
}

int NetworkBroadcast::sendContentInfo(char* buf, int len, SendContentTask* task) {
    long wait = m_content.firstPacketWait.load();
    // Sends the first packet up to ten times and waits half as long again after each: from 2000 ms
    // on, 3000, 4500, 6750 and so on up to 76882, about 227 s in all. The result is 0 when
    // acknowledged, -3 when the peer cancelled, and -1 for a local cancel, a stop, a send error or
    // no answer.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!task->running) return -1;
        {
            MutexLock lock(&task->taskMutex);
            // Restarted for every attempt, so the time counts from the latest copy of the packet
            // and not from the first.
            task->rttTiming = true;
            task->rttStartTime = getCurrentMilliSeconds();
            task->rttOrder = 0;
        }
        // Sent without waiting inside sendUDPPacket, because this acknowledgement arrives through
        // the receive side: processContentAckPacket changes the task's state and signals, and the
        // loop below watches that state.
        if (sendContentPacket(buf, len, task, false) != 0) {
            ZULOGE("Send content packet error!");
            return -1;
        }
        const long sentAt = getCurrentMilliSeconds();
        while (getTickAgeNow(sentAt) < wait) {
            if (!task->running || getSendContentTaskStatus(task) == SendContentTask::ZU_NETWORK_SENDER_CANCEL) {
                return -1;
            }
            MutexLock lock(&task->taskMutex);
            // Checked before infoAcked, so a refusal by the peer wins if both are set. The wait
            // below gives taskMutex up while it sleeps, so the handlers can get in, and its 10 ms
            // bound how late a stop or a cancel is noticed.
            if (task->nLastAckOrder == ZU_CANCELPACKET) return -3;
            if (task->infoAcked) return 0;
            waitProgress(task, 10);
        }
        ZULOGD("sendContentInfo retry: %d, request id=%ld", attempt, static_cast<long>(task->requestID));
        wait = static_cast<long>(static_cast<unsigned long>(wait * 1.5));
    }
    return -1;
}

int NetworkBroadcast::sendContentTaskInternal(Content* content, SendContentTask* task) {
    const std::string& name = task->wireNames[task->nContentIndex - 1];
    const int n = static_cast<int>(name.size() & 0xFF);
    char buf[ZU_UDP_CONTENT_PAYLOAD];
    // One buffer serves all packets of the content. The head is 4 bytes id, 4 bytes order, 1 byte
    // name length and the name, so a name of 11 bytes gives a prefix of 20. Later packets rewrite
    // just the order and what follows the prefix; cancel and pause packets are the prefix alone.
    const int prefix = 9 + n;
    const int room = ZU_UDP_CONTENT_PAYLOAD - prefix;
    VESK::ByteWriter head(buf, sizeof buf);
    head.putU32Le(task->requestID);
    head.putI32Le(0);
    head.putU8(static_cast<uint8_t>(n));
    head.putBytes(name.data(), static_cast<size_t>(n));
    content_packet_s info{};
    info.userData = content->getUserData();
    info.size = content->getSize();
    info.totalSize = task->ullTotalSize;
    info.count = task->nContentCount;
    info.index = task->nContentIndex;
    info.requestID = task->requestID;
    info.type = static_cast<uint32_t>(content->getType());
    info.x = content->getX();
    info.y = content->getY();
    info.width = content->getWidth();
    info.height = content->getHeight();
    info.rotation = content->getRotation();
    // The description shares its place with the data: the first getData overwrites it, so the
    // first packet must be finished with before any data is read.
    encodeContentPacket(info, buf + prefix);
    const std::string peer = Inet_ntoa(task->dest.sin_addr);
    unsigned long long got = 0;
    auto setOrder = [&buf](int32_t order) { VESK::ByteWriter(buf + 4, 4).putI32Le(order); };
    // Ends the content and, by clearing running, the rest of the task. The first letter of why
    // picks the wording: "The other peer" gets the cancel text behind the address, "Exceed max
    // retransmission times to" does not. A null why logs nothing.
    auto fail = [&](const char* why) {
        if (why != nullptr) ZULOGW("%s [%s]%s", why, peer.c_str(), why[0] == 'T' ? " cancel receive content!" : "");
        sendTaskCallbackFunc(ZU_CANCELPACKET, &info, task, name, got);
        task->running = false;
        return 0;
    };
    // Ends the transfer at the peer too, with a cancel packet.
    auto cancelAtPeer = [&](bool wait) {
        setOrder(ZU_CANCELPACKET);
        // The result is ignored on purpose: the transfer ends locally whether or not the peer
        // could be told.
        sendContentPacket(buf, prefix, task, wait);
        return fail(nullptr);
    };

    if (!task->running) return fail(nullptr);
    if (getSendContentTaskStatus(task) == SendContentTask::ZU_NETWORK_SENDER_CANCEL) {
        // Cancelled before this content started (while the task waited for
        // a slot, or between contents): the peer holds no reception of it,
        // so the cancel packet is not waited for.
        return cancelAtPeer(false);
    }
    const int first = sendContentInfo(buf, prefix + ZU_CONTENT_DESCRIPTION_LEN, task);
    if (first == -3) return fail("The other peer");
    if (first != 0 && getSendContentTaskStatus(task) == SendContentTask::ZU_NETWORK_SENDER_CANCEL) {
        // The peer may hold the first packet already: it hears of the
        // cancel, or its reception would wait on for packets that never come.
        return cancelAtPeer(true);
    }
    if (first != 0) {
        ZULOGE("sendContentInfo failure!");
        // The local app hears of the end; the next content is still tried.
        sendTaskCallbackFunc(ZU_CANCELPACKET, &info, task, name, got);
        return 0;
    }
    sendTaskCallbackFunc(0, &info, task, name, got);
    int32_t order = 1;
    bool allSent = false;
    int32_t lastReported = 0;
    // The sign is tested first because the special orders are negative and have the flag bit set
    // as well: -3 is 0xFFFFFFFD, which would otherwise pass for the acknowledgement of the last
    // packet.
    auto complete = [](int32_t ack) { return ack > 0 && (ack & ZU_LASTPACKET_FLAG) != 0; };
    while (true) {
        if (!task->running) return fail(nullptr);
        const int command = getSendContentTaskStatus(task);
        if (command == SendContentTask::ZU_NETWORK_SENDER_CANCEL) {
            ZULOGW("Send to [%s] nCommand == ZU_NETWORK_SENDER_CANCEL!", peer.c_str());
            return cancelAtPeer(true);
        }
        if (command == SendContentTask::ZU_NETWORK_SENDER_PAUSE) {
            {
                MutexLock lock(&task->taskMutex);
                // Moved forward in every round of the pause, so the paused time does not count as
                // a retransmission time-out when sending resumes.
                task->retransTimer = getCurrentMilliSeconds();
            }
            ZULOGW("nCommand == ZU_NETWORK_SENDER_PAUSE!");
            setOrder(ZU_PAUSEPACKET);
            ZULOGD("[ZUCOMMON] send content %s paused...", content->getNameChar());
            // A pause packet that fails or stays unacknowledged after all its attempts ends the
            // content and the task.
            if (sendContentPacket(buf, prefix, task, true) < 0) return fail(nullptr);
            // One pause packet a second while the pause lasts.
            for (int i = 0; i < 100 && task->running &&
                            getSendContentTaskStatus(task) == SendContentTask::ZU_NETWORK_SENDER_PAUSE;
                 ++i) {
                usleep(10 * 1000);
            }
            continue;
        }
        int32_t ack = 0;
        bool givenUp = false;
        bool windowOpen = false;
        int allowed = 0;  // new packets the window has room for
        {
            MutexLock lock(&task->taskMutex);
            // The state is read under the lock into locals and acted on after its release, since
            // the outcomes call back into the application, and no callback may run under a lock.
            ack = task->nLastAckOrder;
            givenUp = task->retransCount > SendContentTask::ZU_MAX_RETRANS;
            if (!givenUp && ack != ZU_CANCELPACKET && !complete(ack)) {
                // The time-out is checked here too, at its deadline, not
                // only at the timer thread's next 500 ms step.
                if (task->checkRetransTimer(getCurrentMilliSeconds())) {
                    ZULOGD("Send loop: retransmission time-out of task %ld", static_cast<long>(task->requestID));
                }
                if (!task->lossList.empty()) {
                    // Lost packets go again one per round, before any new one.
                    const int32_t lost = *task->lossList.begin();
                    task->lossList.erase(task->lossList.begin());
                    const UDPPack* kept = task->findSentPacket(lost);
                    // A packet acknowledged since it was listed is not sent again. The resend
                    // happens while taskMutex is held, so that an acknowledgement cannot free the
                    // buffer meanwhile; the socket does not block, so the lock is not held for
                    // long.
                    if (kept != nullptr && lost > ack) {
                        task->counts.lossResends += 1;
                        task->noteSent(lost, nowUs());
                        sendDatagram(task->udpSock, kept->buf, kept->bufLen, task->dest, anySource());
                    } else {
                        ZULOGD("cannot find loss order: nLossOrder=%ld, nLastAckOrder=%ld, ", static_cast<long>(lost),
                               static_cast<long>(ack));
                    }
                    continue;
                }
                const long long us = nowUs();
                // Sent under the lock for the same reason as a loss resend. The loop then starts
                // over, so the command and the acknowledgements are looked at before anything else
                // goes out.
                const UDPPack* probe = task->takeProbe(us);
                if (probe != nullptr) {
                    ZULOGD("Probe packet %ld of task %ld", static_cast<long>(probe->packetOrder),
                           static_cast<long>(task->requestID));
                    sendDatagram(task->udpSock, probe->buf, probe->bufLen, task->dest, anySource());
                    continue;
                }
                // In 64 bits: an acknowledgement the peer made up (a large
                // negative order) must not wrap the distance and open the
                // window for good.
                const long long outstanding = static_cast<long long>(order) - ack;
                const int window = static_cast<int>(task->nFlowWndSize);
                windowOpen = !allSent && outstanding <= window;
                // order is the next one to send, so outstanding is one more than the packets in
                // flight. With order 11, ack 4 and a window of 8, packets 5 to 10 are in flight,
                // outstanding is 7 and allowed is 2: orders 11 and 12 fill the window.
                allowed = windowOpen ? static_cast<int>(window - outstanding + 1) : 0;
                // A new acknowledgement that has not been reported yet skips the sleep, so its
                // progress reaches the application first.
                if (!windowOpen && ack <= lastReported) {
                    // Full window: sleep until an acknowledgement or a
                    // command signals, or until the next probe or time-out
                    // is due (at most 100 ms, so a stop is seen).
                    long long wait = 100000;
                    const long long probeIn = task->usUntilProbe(us);
                    if (probeIn >= 0 && probeIn < wait) wait = probeIn;
                    const long timeOutIn = task->msUntilTimeOut(getCurrentMilliSeconds());
                    if (timeOutIn >= 0 && timeOutIn * 1000LL < wait) wait = timeOutIn * 1000LL;
                    const int batch = window / 4 < 1 ? 1 : (window / 4 > 16 ? 16 : window / 4);
                    // Waking for each acknowledgement would free one packet at a time, so the loop
                    // asks to be woken once a batch fits. With a window of 32 and order 101, batch
                    // is 8 and wakeAck is 76; at that acknowledgement 77 to 100 are in flight and
                    // exactly 8 new packets are allowed.
                    task->wakeAck = order - window + batch - 1;
                    task->sleeping = true;
                    // The lower bound of 50 microseconds keeps the loop from spinning when a probe
                    // or time-out is just due. The sleeping flag is set and cleared under
                    // taskMutex, which the acknowledgement handler holds when it reads it.
                    waitProgressUs(task, wait < 50 ? 50 : wait);
                    task->sleeping = false;
                    continue;
                }
            }
        }
        if (givenUp) return fail("Exceed max retransmission times to");
        if (ack == ZU_CANCELPACKET) return fail("The other peer");
        if (complete(ack)) {
            // Orders between the last report and the final acknowledgement are not reported one by
            // one: this callback already gives the full size.
            sendTaskCallbackFunc(ack, &info, task, name, got);
            return 1;
        }
        // Counted in whole packets: once the short last packet has been
        // read, the orders still acknowledged before it are no shorter.
        for (int32_t k = lastReported + 1; k <= ack; ++k) {
            // An acknowledgement can cover several packets. If 3 was reported last and ack is 6,
            // orders 4, 5 and 6 are passed on, and the callback function picks those that fall on
            // a progress step.
            sendTaskCallbackFunc(k, &info, task, name, static_cast<unsigned long long>(room));
        }
        if (ack > lastReported) lastReported = ack;
        if (!windowOpen) continue;

        // The packets the window has room for (up to a batch) are read and
        // kept first, then handed to the system in one call.
        OutBatch batch;
        // Bounded by what one batch holds; a wider window is filled over several rounds, with
        // commands and losses checked in between.
        const int want = allowed < 1 ? 1 : (allowed > OutBatch::kMax ? OutBatch::kMax : allowed);
        bool failed = false;
        while (batch.count < want && !allSent) {
            // Nothing to read in a content of size 0 (the marker of an empty
            // directory has no file at all).
            const int result = content->getSize() == 0
                                   ? (got = 0, VESK::Common::ZU_CONTENTEND)
                                   : content->getData(buf + prefix, static_cast<unsigned long long>(room), &got);
            int32_t sendOrder = order;
            // The end is reported by the same read that returns the last bytes, so got may still
            // count data and this packet carries it. Order 7 leaves as 0x40000007. From then on
            // allSent keeps the window shut, and the loop only serves losses, probes and the final
            // acknowledgement.
            if (result == VESK::Common::ZU_CONTENTEND) {
                sendOrder |= ZU_LASTPACKET_FLAG;
                allSent = true;
            } else if (result == VESK::Common::ZU_FAIL) {
                ZULOGW("nResult == ZU_FAIL!");
                failed = true;
                break;
            }
            setOrder(sendOrder);
            if (!keepContentPacket(buf, prefix + static_cast<int>(got), task, &batch)) {
                ZULOGE("Send content Error!");
                failed = true;
                break;
            }
            if (!allSent) ++order;
        }
        // A failed send is only logged: the packets are already kept, so the retransmission timer
        // brings them back, and a stop is noticed at the top of the loop. After a read error the
        // packets collected so far still go out before the cancel packet.
        if (sendContentBatch(task, &batch) < 0) ZULOGE("Send content Error!");
        if (failed) return cancelAtPeer(false);
    }
}

void NetworkBroadcast::sendTaskCallbackFunc(long order, const content_packet_s* info, const SendContentTask* task,
                                            const std::string& name, unsigned long long block) {
    // Turns an order into a record for the local app: 0 is the start, a positive order progress,
    // the flagged last order completion and -3 a cancel. Other orders give no record. The block
    // size is what one order stands for in bytes; 0, as for a cancel before any read, is replaced
    // by the datagram limit.
    const long per = block == 0 ? ZU_UDP_CONTENT_MAX_DATAGRAM : static_cast<long>(block);
    const bool last = order > 0 && (order & ZU_LASTPACKET_FLAG) != 0;
    char record[FileTransferMessage::kMaxRecordSize];
    size_t len = 0;
    const FileTransferTrailer trailer = FileTransferTrailer::fromContentPacket(*info);
    const sockaddr_in own = FileTransferMessage::senderOwnAddress(m_nPort, last);
    if (order == 0) {
        // Only file contents announce their start; for other types the local app gets no start
        // record.
        if ((info->type & VESK::Common::ZU_FILETYPE) == 0) return;
        Content* c = new (std::nothrow) Content(name, static_cast<VESK::Common::zUContentType>(info->type), info->size);
        if (c == nullptr) return;
        c->setX(info->x);
        c->setY(info->y);
        c->setWidth(info->width);
        c->setHeight(info->height);
        c->setRotation(info->rotation);
        c->setUserData(info->userData);
        len = FileTransferMessage::writeContentRecord(record, sizeof record, FileTransferMessage::ZU_FTMSG_START, c,
                                                      &own, task->dest, &trailer);
        APPInfo app = task->appInfo;
        // The start record refers to this content object. When a callback accepts it (a result
        // other than 0) the object is no longer ours; otherwise, or when no record could be
        // written, it is deleted here.
        if (len == 0 || invokeCallBack(ZU_INTERACTION_FILETRANSFER, record, static_cast<int>(len), &app) == 0) {
            delete c;
        }
        return;
    }
    uint64_t current = 0;
    uint64_t total = info->size;
    if (last) {
        current = info->size;
    } else if (order == ZU_CANCELPACKET) {
        // A cancel is told apart from progress by a current size of all ones with a total of 0.
        current = ~0ULL;
        total = 0;
    } else if (order > 0 &&
               TransferProgressStep::make(info->size, per, getFileInfoFreq(task->interactionType)).reportsOrder(order)) {
        // Progress counts whole packets: with blocks of 1400 bytes, order 10 reports 14000. Orders
        // that are not on a step of the progress frequency return without a callback.
        current = static_cast<uint64_t>(per) * static_cast<uint64_t>(order);
    } else {
        return;
    }
    len = FileTransferMessage::writeProgressRecord(record, sizeof record, FileTransferMessage::ZU_FTMSG_PROGRESS, name,
                                                   current, total, &own, task->dest, &trailer);
    APPInfo app = task->appInfo;
    if (len != 0) invokeCallBack(ZU_INTERACTION_FILETRANSFER, record, static_cast<int>(len), &app);
}

// ---- acknowledgements, timer, stop ------------------------------------------------

namespace {

// Task id and order of a "zUCak" / "zUNak": false when the datagram is too
// short for them.
bool readAck(const char* buf, int len, uint32_t* id, int32_t* order) {
    if (len < ZU_PACKET_HEADER_LEN + 8) return false;
    VESK::ByteReader r(buf + ZU_PACKET_HEADER_LEN, 8);
    uint32_t o = 0;
    // Both fields are big-endian here, whereas the head of "zUCon" has them little-endian. The
    // order is read unsigned and then converted, so 0xFFFFFFFD becomes -3.
    r.getU32Be(*id);
    r.getU32Be(o);
    *order = static_cast<int32_t>(o);
    return true;
}

}  // namespace

void NetworkBroadcast::processContentAckPacket(char* buf, int /*bufSize*/, int len, const sockaddr_in& from) {
    uint32_t id = 0;
    int32_t order = 0;
    if (!readAck(buf, len, &id, &order)) {
        ZULOGW("zUCak of %d bytes from %s is too short: dropped", len, Inet_ntoa(from.sin_addr).c_str());
        return;
    }
    std::shared_ptr<SendContentTask> task;
    int command = 0;
    {
        MutexLock lock(&m_content.sendMutex);
        // The lookup uses the sender's address as well as the id, so an acknowledgement from
        // another host does not reach the task. The shared reference keeps the task alive after
        // sendMutex is released; the task's lock is taken only then, so the two are not nested.
        auto it = m_content.sendTasks.find(createMapKey(from.sin_addr.s_addr, id));
        if (it != m_content.sendTasks.end()) {
            task = it->second;
            command = task->nCommand;
        }
    }
    if (!task) {
        ZULOGI("Can not find send content task, taskID = %ld, packet order = %ld", static_cast<long>(id),
               static_cast<long>(order));
        return;
    }
    if (command == SendContentTask::ZU_NETWORK_SENDER_CANCEL) return;
    MutexLock lock(&task->taskMutex);
    // A paused send loop does not look at the acknowledged order, so a cancel by the peer would go
    // unnoticed until the pause ends. Clearing running ends the task from within the pause.
    if (order == ZU_CANCELPACKET && command == SendContentTask::ZU_NETWORK_SENDER_PAUSE) task->running = false;
    const long long us = nowUs();
    task->noteAck(order, us);
    if (task->onAck(order, getCurrentMilliSeconds()) == SendContentTask::ACK_RESEND_NEXT) {
        // An acknowledgement names the last order the peer has in sequence, so the missing packet
        // is the next one: for order 41, packet 42 is sent again. It is NULL when that packet is
        // not kept, for instance because it was never sent.
        const UDPPack* next = task->findSentPacket(order + 1);
        if (next != nullptr) {
            ZULOGD("Fast resend packet : %d", order + 1);
            task->noteSent(order + 1, us);
            sendDatagram(task->udpSock, next->buf, next->bufLen, task->dest, anySource());
        }
    }
    // A send loop asleep on a full window waits for room for a few packets.
    if (!task->sleeping || order <= 0 || (order & ZU_LASTPACKET_FLAG) != 0 || task->nLastAckOrder < 0 ||
        task->nLastAckOrder >= task->wakeAck || !task->lossList.empty()) {
        // The signal is left out only while the loop sleeps on a full window and an ordinary
        // acknowledgement stays below wakeAck with no loss listed. First-packet, cancel and
        // last-packet acknowledgements always signal, because they change what the loop does next.
        pthread_cond_broadcast(&task->progressed);
    }
}

void NetworkBroadcast::processContentNakPacket(char* buf, int /*bufSize*/, int len, const sockaddr_in& from) {
    uint32_t id = 0;
    int32_t order = 0;
    if (!readAck(buf, len, &id, &order)) {
        ZULOGW("zUNak of %d bytes from %s is too short: dropped", len, Inet_ntoa(from.sin_addr).c_str());
        return;
    }
    std::shared_ptr<SendContentTask> task;
    {
        MutexLock lock(&m_content.sendMutex);
        auto it = m_content.sendTasks.find(createMapKey(from.sin_addr.s_addr, id));
        if (it != m_content.sendTasks.end()) task = it->second;
    }
    if (!task) {
        ZULOGW("Can not find send content task, taskID = %ld, packet order = %ld", static_cast<long>(id),
               static_cast<long>(order));
        return;
    }
    MutexLock lock(&task->taskMutex);
    const long long us = nowUs();
    task->noteAck(order, us, false);
    // The peer asks for the packet after the last one it holds, so that one is sent at once
    // instead of waiting for the timer. The loop is signalled afterwards in every case, without
    // the wakeAck test.
    if (task->onNak(order, getCurrentMilliSeconds()) == SendContentTask::ACK_RESEND_NEXT) {
        const UDPPack* next = task->findSentPacket(order + 1);
        if (next != nullptr) {
            ZULOGD("Receive NAK and resend packet : %d", order + 1);
            task->noteSent(order + 1, us);
            sendDatagram(task->udpSock, next->buf, next->bufLen, task->dest, anySource());
        }
    }
    pthread_cond_broadcast(&task->progressed);
}

void NetworkBroadcast::checkSendContentTaskTimer() {
    std::vector<std::pair<std::shared_ptr<SendContentTask>, int>> tasks;
    {
        MutexLock lock(&m_content.sendMutex);
        // The tasks and their commands are copied under the map lock and handled after its
        // release, so a task's lock is not taken inside it. The references keep tasks alive that
        // end in the meantime.
        for (auto& entry : m_content.sendTasks) tasks.emplace_back(entry.second, entry.second->nCommand);
    }
    const long now = getCurrentMilliSeconds();
    for (auto& t : tasks) {
        MutexLock lock(&t.first->taskMutex);
        if (t.second == SendContentTask::ZU_NETWORK_SENDER_PAUSE) {
            // A paused task is not timed out: its timer moves along with the clock, and the
            // time-out counts afresh once it resumes.
            t.first->retransTimer = now;
        } else if (t.first->checkRetransTimer(now)) {
            pthread_cond_broadcast(&t.first->progressed);
        }
    }
}

void NetworkBroadcast::stopContentTasks(bool all, uint32_t address) {
    {
        MutexLock lock(&m_content.sendMutex);
        for (auto& entry : m_content.sendTasks) {
            if (all || static_cast<uint32_t>(entry.first & 0xFFFFFFFFULL) == address) {
                // A cancel, not a bare stop: the peer hears of it, and a task
                // still waiting for a slot keeps it and ends when it starts
                // (its start sets `running` afresh). Stop ends them at once.
                entry.second->nCommand = SendContentTask::ZU_NETWORK_SENDER_CANCEL;
                if (all) entry.second->running = false;
                pthread_cond_broadcast(&entry.second->progressed);
            }
        }
    }
    {
        MutexLock lock(&m_content.recvMutex);
        for (auto& entry : m_content.recvTasks) {
            if (all) {
                entry.second->fRunning = false;
            } else if (static_cast<uint32_t>(entry.first & 0xFFFFFFFFULL) == address) {
                entry.second->fCancel = true;
            }
        }
    }
    // Content threads are detached, so their count is the only thing to wait on. This must not be
    // reached on a content thread after the service stopped, as its own count would keep the loop
    // from ending. While the service runs, the tasks end on their own and nothing is waited for.
    if (!m_fRunning) {
        while (m_content.threads.load() > 0) usleep(1000);
    }
}

}  // namespace Common
}  // namespace zU
