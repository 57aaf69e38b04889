// The datagram engine's tables of UDP content tasks: send tasks keyed by
// (peer address, task id), receptions keyed by (sender address, task id),
// each under its own lock, and the count of content threads still alive.
//
// Tasks are held by shared pointers: a handler on the receive or timer
// thread that found a task keeps it alive until it is done, whatever the
// task's own thread removes meanwhile.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/OSAbstractLayer.h"

namespace zU {
namespace Common {

struct SendContentTask;
struct RecvContentTask;
struct OutBatch;

struct ContentTaskTables {
    ContentTaskTables() {
        VESK::Common::OSAbstractLayer::osal_init_mutex(&sendMutex);
        VESK::Common::OSAbstractLayer::osal_init_mutex(&recvMutex);
    }
    ~ContentTaskTables() {
        VESK::Common::OSAbstractLayer::osal_destroy_mutex(&recvMutex);
        VESK::Common::OSAbstractLayer::osal_destroy_mutex(&sendMutex);
    }
    ContentTaskTables(const ContentTaskTables&) = delete;
    ContentTaskTables& operator=(const ContentTaskTables&) = delete;

    pthread_mutex_t sendMutex;  // m_mutexSendContentTask: the send map and every nCommand
    pthread_mutex_t recvMutex;  // m_mutexRecvContentTask: the receive map
    std::map<unsigned long long, std::shared_ptr<SendContentTask>> sendTasks;
    std::map<unsigned long long, std::shared_ptr<RecvContentTask>> recvTasks;
    // Receptions that completed, with their final order (recvMutex): a
    // packet that comes after the end because both final acknowledgements
    // were lost is answered with the final order again, not with a cancel
    // that would make the sender report a delivered file as failed.
    static constexpr size_t ZU_MAX_FINISHED = 256;
    std::map<unsigned long long, int32_t> finished;
    // Content threads (send and receive) that have not ended yet.
    std::atomic<int> threads{0};
    // Ticks of the transfer's fixed waits: the first wait for the first
    // packet's acknowledgement (each retry waits 1.5 times longer), the
    // silence after which a reception sends "zUNak", and the silence after
    // which it gives up. Tests shorten them.
    std::atomic<long> firstPacketWait{2000};
    std::atomic<long> nakIdle{4999};
    std::atomic<long> receiveTimeOut{240000};
};

}  // namespace Common
}  // namespace zU
