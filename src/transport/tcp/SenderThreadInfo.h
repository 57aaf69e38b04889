// One TCP content send request: the contents to send to one peer, the order
// its thread follows (send, cancel, pause), its priority and id, and where
// its thread stands in the contents. Listed by NetworkSender under its
// m_mutexGlobal, which guards nCommand and fStarted; the rest is touched only
// by the request's own thread once it runs.
#pragma once

#include <cstdint>
#include <string>

#include "common/APPInfo.h"
#include "common/Aggregate.h"
#include "common/Object.h"
#include "transport/base/PacketHeader.h"

namespace zU {
namespace Common {

class SenderThreadInfo : public VESK::Common::Object {
public:
    // Orders in nCommand.
    static constexpr int ZU_COMMAND_SEND = 0;
    static constexpr int ZU_COMMAND_CANCEL = 1;
    static constexpr int ZU_COMMAND_PAUSE = 2;
    static constexpr int ZU_DEFAULT_PRIORITY = 3;

    // id: the first content's name followed by the peer's IP text. Strings
    // "", appInfo {0, 0, 3, 0}, numbers 0, no contents, priority 3.
    explicit SenderThreadInfo(const std::string& id);
    // Frees the strings only; the contents go with removeSenderThread.
    ~SenderThreadInfo() override;
    SenderThreadInfo(const SenderThreadInfo&) = delete;
    SenderThreadInfo& operator=(const SenderThreadInfo&) = delete;
    // D "[Thread][id:%s]\n".
    void toString() override;

    std::string strIP;                 // peer IPv4 address text
    VESK::Common::APPInfo appInfo;     // the target's APPInfo
    std::string strContentName;        // local name of the content being sent
    long thread;                       // handle of the request's thread
    ZUInteractionType interactionType; // type written into every packet header
    int nCommand;                      // ZU_COMMAND_*; m_mutexGlobal
    uint8_t fStarted;                  // 1 once the thread has a sending slot; m_mutexGlobal
    uint8_t fInDirectory;              // the current content lies inside a directory being sent
    std::string strBaseDirectory;      // top-level content being sent, ending in a separator
    uint8_t fReady;                    // 1 once the request is complete and may send
    uint64_t nTotalSize;               // bytes of every content of the request
    uint32_t nCount;                   // files of the request (an empty directory counts 1)
    uint32_t nIndex;                   // 1-based number of the file being sent
    uint32_t nId;                      // request id (tick clock, unique among the requests)
    VESK::Common::Aggregate* pContents;  // owned copies of the contents
    int nPriority;                     // a request pauses while another has a higher one
};

}  // namespace Common
}  // namespace zU
