// The TCP content send request record.
#include "transport/tcp/SenderThreadInfo.h"

#include "common/ZULogger.h"

namespace zU {
namespace Common {

// The record starts with a send order but neither ready nor started, and pContents is NULL. Only
// the id is given here, so target, contents and request id must be filled in afterwards.
SenderThreadInfo::SenderThreadInfo(const std::string& id)
    : VESK::Common::Object(id),
      thread(0),
      interactionType(0),
      nCommand(ZU_COMMAND_SEND),
      fStarted(0),
      fInDirectory(0),
      fReady(0),
      nTotalSize(0),
      nCount(0),
      nIndex(0),
      nId(0),
      pContents(nullptr),
      nPriority(ZU_DEFAULT_PRIORITY) {}

SenderThreadInfo::~SenderThreadInfo() {}

void SenderThreadInfo::toString() { ZULOGD("[Thread][id:%s]\n", getId().c_str()); }

}  // namespace Common
}  // namespace zU
