// Base of every transport worker: the worker thread's start and stop
// handshake, its socket and port, one record per interaction type (message
// callback, user pointer, progress step, handler app id) and the per-type
// data-transfer callbacks.
//
// The per-type records and the data-transfer map are changed by the network
// manager on the action server's threads while the transport threads read
// them, so all of them sit behind one lock (m_mutexTables): a reader always
// gets a callback together with the user pointer that was set with it.
// Callbacks are called outside that lock (invokeCallBack), so a callback may
// change the tables itself.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "common/Thread.h"
#include "transport/base/CallBacks.h"
#include "transport/base/PacketHeader.h"

namespace zU {
namespace Common {

class NetworkClass;

// The record of one interaction type.
struct InteractionCallBack {
    int type;                        // the record's interaction type (its index)
    InteractionCallBackFn callBack;  // NULL when the type has none
    void* classPointer;              // handed to callBack as its third argument
    int fileInfoFreq;                // progress step of file transfers, percent of a content
    uint8_t fHandlerAppID;           // 1 when handlerAppID is set
    uint8_t handlerAppID;            // local app id (1..15) standing in for a remote id 0
};

// The start block that Start hands to the worker thread as its parameter
// (array new). The worker body takes it with take() at once, and posts
// `started` once it is ready; the semaphore belongs to the worker object, so
// a signal that comes after Start stopped waiting is harmless.
struct ThreadStartInfo {
    NetworkClass* owner;
    sem_t* started;

    // Copies owner and semaphore out of the block param and frees it;
    // outputs may be NULL. Does nothing for a NULL param.
    static void take(void* param, NetworkClass** owner, sem_t** started);
};

class NetworkClass : public VESK::Common::Thread<void> {
public:
    // Seconds Start waits for the worker's start signal.
    static constexpr int ZU_START_WAIT_SECONDS = 10;

    NetworkClass();
    // Stops a started worker. A subclass whose thread runs its own code must
    // stop it in its own destructor first.
    virtual ~NetworkClass();

    // Default body: takes the start block and returns without signalling.
    void execute(void* param) override;

    // Starts the worker thread on port and waits up to 10 s for its start
    // signal. 1 when the worker signalled; 0 when the thread could not be
    // created (the worker stays stopped, E "Cannot create worker thread!"),
    // when the wait failed (E "osal_lock_cond failed!") or ran out
    // (W "osal_lock_cond timeout! Please check it!"); in the last two cases
    // the worker counts as started so that Stop ends its thread. 0 with
    // W "Worker already started!" when started. Owner's thread.
    int Start(int port);

    // Sets m_fStop, joins the thread and closes m_nSocket; nothing when not
    // started. Owner's thread.
    void Stop();

    bool isStarted() const { return m_fStarted != 0; }

    static bool isValidInteractionType(ZUInteractionType type) {
        return type >= 0 && type < ZU_INTERACTION_TYPE_COUNT;
    }

    // Per-type records. Any thread; each takes m_mutexTables. A type outside
    // 0..254 gives NULL or 0 and changes nothing.
    InteractionCallBackFn getCallBack(ZUInteractionType type) const;
    void* getClassPointer(ZUInteractionType type) const;
    // handlerAppID when set, else 0.
    unsigned char getHandleOldLocalID(ZUInteractionType type) const;
    int getFileInfoFreq(ZUInteractionType type) const;
    // A consistent copy of the whole record: 1, or 0 for an invalid type.
    int getInteractionCallBack(ZUInteractionType type, InteractionCallBack* out) const;

    // Sets callback and user pointer together; dropHandlerAppID also clears
    // the handler app id in the same step. 1 done, 0 invalid type.
    int setCallBack(ZUInteractionType type, InteractionCallBackFn fn, void* classPointer,
                    bool dropHandlerAppID = false);
    // Clears the callback and keeps the user pointer; dropHandlerAppID also
    // clears the handler app id in the same step. 1 done, 0 invalid type.
    int clearCallBack(ZUInteractionType type, bool dropHandlerAppID = false);
    int setFileInfoFreq(ZUInteractionType type, int freq);
    // 1 when the type has a handler app id.
    int hasHandlerAppID(ZUInteractionType type) const;
    int setHandlerAppID(ZUInteractionType type, unsigned char appID);
    int clearHandlerAppID(ZUInteractionType type);
    // Clears the handler app id only when it is appID: 1 cleared, else 0.
    int releaseHandlerAppID(ZUInteractionType type, unsigned char appID);

    // Calls the type's callback, if any, with its user pointer, outside the
    // lock. 1 when a callback ran, 0 when the type has none.
    int invokeCallBack(ZUInteractionType type, char* data, int len, void* appInfo) const;

    // Data-transfer callbacks. Any thread; each takes m_mutexTables.
    // 1 and out filled when the type has one, else 0 and out untouched.
    int getDataTransferCallback(ZUInteractionType type, ZUDataTransferCallBack& out) const;
    // 1 inserted; 0 when the type already has one (it stays) or is invalid.
    int addDataTransferCallback(ZUInteractionType type, const ZUDataTransferCallBack& cb);
    // 1 when an entry was erased, 0 when there was none.
    int removeDataTransferCallback(ZUInteractionType type);
    void clearDataTransferCallbacks();

    // The device's MAC text, "00-00-00-00-00-00" until set. Any thread.
    static void setMacAddress(const std::string& mac);
    static std::string getMacAddress();

    // The message header codec (PacketHeader.h), for the workers.
    static int makezUPacketHeader(char* buf, const char* tag, unsigned short len,
                                  unsigned short version, ZUInteractionType type,
                                  const APPInfo* app) {
        return zU::Common::makezUPacketHeader(buf, tag, len, version, type, app);
    }
    static int parsezUPacketHeader(const char* buf, char* tag, unsigned short* len,
                                   unsigned short* version, ZUInteractionType* type,
                                   APPInfo* app) {
        return zU::Common::parsezUPacketHeader(buf, tag, len, version, type, app);
    }
    static int parsezUPacketHeader(const char* buf, int bufLen, char* tag, unsigned short* len,
                                   unsigned short* version, ZUInteractionType* type,
                                   APPInfo* app) {
        return zU::Common::parsezUPacketHeader(buf, bufLen, tag, len, version, type, app);
    }
    static int allocPacket(ZUInteractionType type, const APPInfo* app, const char* tag, int tagLen,
                           const char* data, int dataLen, char** out, int* outLen) {
        return zU::Common::allocPacket(type, app, tag, tagLen, data, dataLen, out, outLen);
    }

protected:
    // Creates the worker thread with a new start block and waits for its
    // signal: 0 signalled, 1 wait error, 2 timed out, -1 thread not created.
    // For subclasses with a Start of their own; sets m_nPort and m_fStop.
    int launchWorker(int port);
    // Seconds launchWorker waits (ZU_START_WAIT_SECONDS unless changed).
    void setStartWait(int seconds) { m_nStartWaitSeconds = seconds; }

    std::atomic<uint8_t> m_fStop;  // 1 asks the worker's loop to end
    std::atomic<int> m_nSocket;    // the worker's socket, -1 when none
    int m_nPort;                   // the port given to Start, 0 before

private:
    mutable pthread_mutex_t m_mutexTables;  // guards the records and the map
    InteractionCallBack m_callBackPerInteraction[ZU_INTERACTION_TYPE_COUNT];
    uint8_t m_fStarted;  // 1 after Start, 0 after Stop; owner's thread only
    std::map<ZUInteractionType, ZUDataTransferCallBack> m_dataTransferCallBack;
    sem_t m_semStarted;  // the start signal, alive as long as the worker
    int m_nStartWaitSeconds;
};

}  // namespace Common
}  // namespace zU
