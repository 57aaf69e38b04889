// The action server's one door into the transport. Each operation wraps the
// caller's plain arguments (peer address text, the sending app's APPInfo,
// interaction type) into a send target and hands it to the network manager,
// or, for everything that moves files, to the file-transfer front end. It
// also installs the action server's per-type callbacks and handler app ids,
// sweeps address blocks for discovery and reads the device's interfaces.
//
// Building the facade brings the whole transport up (TCP 20013, UDP 20012,
// every worker thread); deleting it brings the whole transport down. One
// instance at a time: a second would share the same front end and delete it
// with the first destructor that runs.
//
// The facade holds no lock of its own: its operations may be called from any
// thread and rely on the locks of the front end and the workers. Interaction
// type 4 is the transport's own channel for transfer notifications and is
// refused to clients by the per-type callback operations.
#pragma once

#include <string>

#include "common/APPInfo.h"
#include "common/Aggregate.h"
#include "transport/base/CallBacks.h"
#include "transport/base/PacketHeader.h"
#include "transport/facade/FileTransfer.h"
#include "transport/facade/LocalNetInfo.h"

namespace zU {
namespace Common {
class NetworkManager;
}  // namespace Common
}  // namespace zU

class ZUCommonInterface {
public:
    typedef zU::Common::ZUInteractionType ZUInteractionType;
    typedef VESK::Common::APPInfo APPInfo;

    // The action server's instance: set and cleared by its owner.
    static ZUCommonInterface* m_pInstance;

    // Creates the front end when none exists (which creates and starts the
    // network manager and its workers) and keeps it and its manager.
    ZUCommonInterface();
    // Deletes the front end (which stops and deletes the manager), so every
    // transport thread has ended when it returns; I "ZUCommonInterface destroyed".
    virtual ~ZUCommonInterface();
    ZUCommonInterface(const ZUCommonInterface&) = delete;
    ZUCommonInterface& operator=(const ZUCommonInterface&) = delete;

    // The device's MAC text, carried in every discovery message.
    void setMacInfo(const std::string& mac);

    // ---- Per-type callbacks and handler app ids.

    // Type 4: W "Cannot register ZU_INTERACTION_FILETRANSFER type!" and 0.
    // Else the manager's (which also drops the type's handler app id and its
    // receive directories): 1, 0 for a type outside 0 to 254.
    int addCallBackPerInteraction(ZUInteractionType type, zU::Common::InteractionCallBackFn fn, void* userData);
    // Type 4: 0. Else the manager's.
    int deleteCallBackPerInteraction(ZUInteractionType type);
    // Type 4: 0. Else the manager's: 1 inserted or removed, 0 when the type
    // has one already or has none.
    int addDataTransferCallback(ZUInteractionType type, zU::Common::DataTransferEventCallBackFn fn, void* userData);
    int removeDataTransferCallback(ZUInteractionType type);
    // Every type's callback, type 4 included (transfer notifications stop).
    int deleteAllCallBack();
    // The type's handler app id, then the handler id of type 4: 0 when the
    // first step fails, else the second step's result (so 1 only for the
    // first app registered in the process).
    int registerHandlerAppID(ZUInteractionType type, unsigned char appID);
    // Clears the handler id of the type and closes the app's connections,
    // then the same for type 4: 0 when the first step fails, else the
    // second step's result.
    int unRegisterHandlerAppID(ZUInteractionType type, unsigned char appID);
    // The one receive callback of the front end (NULL clears it): 1.
    int addReceiveCallBack(zU::Common::FileTransferEventCallBackFn fn, void* userData);

    // ---- Receive settings and transfer control. An APPInfo of NULL stands
    // for type 4.

    void setRenamedReceiveOption(bool rename, const APPInfo* app);
    // freq 1 to 100 (percent of a content): 1; else 0 and nothing changes.
    int setFileInfoFreq(int freq, const APPInfo* app);
    int setReceiveDirectory(const std::string& dir, const APPInfo* app);
    std::string getReceiveDirectory(const APPInfo* app);
    // A send (isSend) or a reception by its id: 1 when known.
    int cancelTransferByID(unsigned long id, bool isSend);
    // pause false resumes.
    int pauseSendByID(unsigned long id, bool pause);
    int removeRemoteAppSockets(ZUInteractionType type, const std::string& ip, int remoteAppID);

    // ---- Data messages and datagrams to one peer address. app (the sending
    // app) must not be NULL: 0 otherwise. Results are the manager's: 1 sent
    // or queued, 0 failed.

    // TCP "zUUni"; async < 0 sends on the calling thread.
    int unicast(const char* data, int len, const std::string& ip, ZUInteractionType type, const APPInfo* app,
                bool confirm, int async);
    // TCP "zUSin" on the calling thread.
    int sendSearchVESKAppData(const char* data, int len, const std::string& ip, ZUInteractionType type,
                              const APPInfo* app, bool confirm);
    // A "zUSin" datagram to ip ("" is 255.255.255.255).
    int broadSearchVESKAppData(const char* data, int len, const std::string& ip, ZUInteractionType type,
                               const APPInfo* app);
    // A "zUBrd" datagram to ip, or to the multicast group when multicast.
    int broadcast(const char* data, int len, const std::string& ip, ZUInteractionType type, bool multicast,
                  const APPInfo* app);
    // A large acknowledged "zUHpt" datagram.
    int unicastHugeUDP(const char* data, int len, const std::string& ip, ZUInteractionType type,
                       const APPInfo* app);
    // An acknowledged "zUBrd" datagram; fn gets its outcome.
    int unicastUDP(const char* data, int len, const std::string& ip, ZUInteractionType type, const APPInfo* app,
                   zU::Common::DataTransferEventCallBackFn fn, void* userData);

    // ---- Sweeps of an address block (AddressSweep.h), one datagram after
    // the other on the calling thread; a failed send is logged with its
    // address and the sweep goes on. 1 once the block is done, 0 when the
    // addresses are refused.

    // The "zUSin" datagram to every address of the block.
    int broadSearchVESKAppData(const char* data, int len, const std::string& startIP, const std::string& endIP,
                               ZUInteractionType type, const APPInfo* app);
    // A "zUBrd" datagram to every address of the block.
    int broadunicast(const char* data, int len, const std::string& startIP, const std::string& endIP,
                     ZUInteractionType type, const APPInfo* app);

    // ---- File sends to ip over UDP (udp) or TCP (with priority). The send
    // id, 0 on failure; fn gets the send's events on the front end's event
    // thread. app must not be NULL.

    unsigned long sendFile(const std::string& path, const std::string& ip, zU::Common::FileTransferEventCallBackFn fn,
                           void* userData, const APPInfo* app, bool udp, int priority);
    unsigned long sendDirectory(const std::string& dir, const std::string& ip,
                                zU::Common::FileTransferEventCallBackFn fn, void* userData, const APPInfo* app,
                                bool udp, int priority);
    // The caller keeps the contents.
    unsigned long sendFileList(VESK::Common::Aggregate* contents, const std::string& ip,
                               zU::Common::FileTransferEventCallBackFn fn, void* userData, const APPInfo* app,
                               bool udp, int priority);

    // ---- This device.

    // Appends the device's usable interfaces to out and sets its device name
    // to the host name: true. false with W "pLocalNetInfo == NULL" for a
    // NULL out, and false (out unchanged) when the host name is empty.
    bool getLocalNetworkInfo(VESK::Common::LocalNetInfo* out);

private:
    zU::Common::FileTransfer* m_pFileTransfer;
    zU::Common::NetworkManager* m_pNetworkManager;
};
