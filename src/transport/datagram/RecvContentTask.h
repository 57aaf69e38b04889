// One UDP content reception: the file being written under a free name in
// the addressed app's receive directory, the content's description, the
// reorder ring and the queue of data packets that the receive thread hands
// to the task's own thread.
//
// The receive thread only pushes onto the queue (bounded, so a flood of
// datagrams cannot grow it without limit); the task's thread alone pops it,
// touches the ring and writes the file. fRunning and fCancel are atomic:
// other threads clear and set them, the task's thread reads them once per
// round.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "common/APPInfo.h"
#include "transport/base/ContentPacket.h"
#include "transport/base/PacketHeader.h"
#include "transport/datagram/RecvBuffer.h"
#include "transport/datagram/UDPPack.h"

namespace zU {
namespace Common {

struct RecvContentTask {
    // Packets the queue holds at most; later ones are dropped unacknowledged
    // (the sender's retransmission brings them again).
    static constexpr size_t ZU_MAX_QUEUED_PACKETS = 4096;

    RecvContentTask();
    // Closes the file and deletes it when the reception was cancelled; frees
    // every queued packet.
    virtual ~RecvContentTask();
    RecvContentTask(const RecvContentTask&) = delete;
    RecvContentTask& operator=(const RecvContentTask&) = delete;

    // Receive thread: queues pack (taking its data): true; false when the
    // queue is full (the data stays with the caller).
    bool push(const UDPPack& pack);
    // The task's thread: the oldest packet, waiting up to waitMs for one.
    bool pop(UDPPack& out, int waitMs);

    uint32_t nTaskID = 0;
    ZUInteractionType interactionType = 0;
    APPInfo appInfo;           // the first packet's header as parsed
    FILE* pFile = nullptr;
    content_packet_s contentPacket{};  // host order
    sockaddr_in peer{};        // the sender task's socket
    std::string pathName;      // directory + chosen name
    std::atomic<bool> fRunning{true};
    std::atomic<bool> fCancel{false};
    long lastRecvTime = 0;
    long lastAckTime = 0;
    long lastActiveTime = 0;
    std::atomic<int32_t> nRcvLastAckOrder{0};  // read by the receive thread for repeated first packets
    // Complete, and both final acknowledgements sent (the task's thread):
    // from then on the task's next content may start, and nothing of this
    // one can reach the sender after the next one's first answer.
    std::atomic<bool> fFinalAcksSent{false};
    // The last packet is written and flushed (the task's thread): the file
    // is the whole content and stays, whatever cancel or stop comes after.
    std::atomic<bool> fWhole{false};
    RecvBuffer recvBuffer;

private:
    pthread_mutex_t m_queueMutex;
    pthread_cond_t m_queued;
    std::deque<UDPPack> m_packetQueue;
};

}  // namespace Common
}  // namespace zU
