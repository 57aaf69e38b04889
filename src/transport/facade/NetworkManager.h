// The owner of the four transport workers: the UDP engine, the connection
// table, the TCP receiver and the TCP sender. It starts and stops them in a
// fixed order, routes every send, transfer control and setting to the worker
// that serves it, and keeps the workers' per-type records in step.
//
// Each per-type change of one worker is one call of that worker, which takes
// the worker's table lock once (a callback, its user pointer and the cleared
// handler id change together), so a transport thread never reads a half-set
// record. Changes that touch the records of several workers are serialised
// among themselves, so that the sender's and the receiver's handler ids stay
// the same and the first registered handler app wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/APPInfo.h"
#include "common/Aggregate.h"
#include "common/Content.h"
#include "transport/base/CallBacks.h"
#include "transport/base/NetworkInfo.h"
#include "transport/base/PacketHeader.h"

namespace zU {
namespace Common {

class NetworkSender;
class NetworkReceiver;
class NetworkBroadcast;
class SocketManager;

class NetworkManager {
public:
    // The TCP port of the receiver and the sender, the UDP port of the engine.
    static constexpr int ZU_TCP_PORT = 20013;
    static constexpr int ZU_UDP_PORT = 20012;

    // The one manager of the process; created, started and deleted by the
    // file-transfer front end.
    static NetworkManager* m_instance;

    // Creates the workers (UDP engine, connection table, receiver, sender),
    // all stopped.
    NetworkManager();
    // Stops a started manager, then deletes the sender, the receiver (each
    // waits for its last thread), the connection table and the UDP engine.
    ~NetworkManager();
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // Starts the connection table, the receiver and the sender on 20013 and
    // the UDP engine on 20012: 1; 0 when already started. The workers' own
    // results are not examined. Owner's thread.
    int start();
    // Stops the UDP engine, the sender, the receiver and the connection
    // table, each timed in ticks: 1; 0 (and no log) when not started.
    // Owner's thread.
    int stop();
    bool isStarted() const { return fStarted.load() != 0; }

    // ---- Sends. Each returns 0 and does nothing while the manager is not
    // started. Any thread.

    // A "zUUni" data message over TCP (confirm and async as the sender's
    // senddata); 1 sent or queued, 0 failed.
    int senddata(char* data, int len, NetworkInfo* target, ZUInteractionType type, bool confirm, int async);
    // A "zUSin" discovery message over TCP, sent on the calling thread.
    int sendSearchVESKdata(char* data, int len, NetworkInfo* target, ZUInteractionType type, bool confirm);
    // Datagrams of the UDP engine: sent once ("zUBrd" broadcast, "zUBrd" to
    // the multicast group, "zUSin" discovery), or large and acknowledged.
    int broadcast(char* data, int len, NetworkInfo* target, ZUInteractionType type);
    int multicast(char* data, int len, NetworkInfo* target, ZUInteractionType type);
    int broadSearchVESKAppData(char* data, int len, NetworkInfo* target, ZUInteractionType type);
    int unicastHugeUDP(char* data, int len, NetworkInfo* target, ZUInteractionType type);
    // An acknowledged datagram; fn (may be NULL) gets its outcome.
    int unicastUDP(char* data, int len, NetworkInfo* target, ZUInteractionType type,
                   DataTransferEventCallBackFn fn, void* userData);

    // Content sends: mode 1 over UDP, mode 2 refused (0), any other mode
    // over TCP with priority. The send id, 0 on failure.
    unsigned long sendcontent(VESK::Common::Content* content, NetworkInfo* target, ZUInteractionType type,
                              int mode, int priority);
    // As sendcontent; a mode other than 0, 1 and 2 goes over TCP with
    // priority 3.
    unsigned long sendcontents(VESK::Common::Aggregate* contents, NetworkInfo* target, ZUInteractionType type,
                               int mode, int priority);

    // ---- Transfer control by send id or request id. Both transports are
    // asked, always; 1 when the TCP side knew the id, else the UDP side's
    // result. 0 while not started. Any thread.
    int cancelReceiveID(unsigned long id);
    int cancelSendID(unsigned long id);
    // pause true pauses, false resumes.
    int pauseSendID(unsigned long id, bool pause);

    // ---- Per-type settings, types 0 to 254, started or not. Any thread.

    // Sets the type's callback and user pointer in all three workers, drops
    // the type's handler app id and empties its receive directories of the
    // TCP receiver. 1; 0 with W "Invalid type:%d" for another type.
    int addCallBackPerInteraction(ZUInteractionType type, InteractionCallBackFn fn, void* classPointer);
    // Clears callback, user pointer and handler app id of the type and its
    // TCP receive directories. 1; 0 with W "Invalid type:%d".
    int deleteCallBackPerInteraction(ZUInteractionType type);
    // Clears every type's callback (user pointers stay) and handler app id,
    // and every data-transfer callback. 1.
    int deleteAllCallBack();
    // The first registered app is the type's handler: 1 registered, 0 when
    // the type has a handler already or is invalid.
    int registerHandlerAppID(ZUInteractionType type, unsigned char appID);
    // Clears the handler when it is appID and drops the app's connections.
    // 1 (whether or not appID was the handler); 0 for an invalid type.
    int unRegisterHandlerAppID(ZUInteractionType type, unsigned char appID);
    // Progress step of the type in all three workers: 1.
    int setFileInfoFreq(int freq, ZUInteractionType type);
    // true: a clashing received name gets a free variant; false: overwrite.
    void setRenamedReceiveOption(bool rename, ZUInteractionType type);
    // The sender's data-transfer callback of the type: 1 inserted, 0 when
    // the type has one (kept). remove: 1 erased, 0 none.
    int addDataTransferCallback(ZUInteractionType type, DataTransferEventCallBackFn fn, void* userData);
    int removeDataTransferCallback(ZUInteractionType type);
    // The TCP receiver's receive directory of the type and app.
    std::string getContentDirectory(ZUInteractionType type, const VESK::Common::APPInfo* app);
    // Sets the receive directory of the TCP receiver, then of the UDP
    // engine: the UDP engine's result, 0 when the receiver refused.
    int setContentDirectory(const std::string& dir, ZUInteractionType type, const VESK::Common::APPInfo* app);

    // ---- Sockets. Any thread.

    // Ends the UDP send tasks towards ip and drops the TCP connections to
    // the peer app: the connection table's result; 0 with
    // W "pSocketManager == NULL!" without one.
    int removeRemoteAppSockets(ZUInteractionType type, const std::string& ip, int remoteAppID);

    // The workers, owned; NULL only after deletion. Public for the
    // front end and the facade, which reach them directly.
    NetworkSender* pSender;
    NetworkReceiver* pReceiver;
    NetworkBroadcast* pBroadcast;
    SocketManager* pSocketManager;
    // 1 between start and stop. Written by the owner's thread, read by any.
    std::atomic<uint8_t> fStarted;
};

}  // namespace Common
}  // namespace zU
