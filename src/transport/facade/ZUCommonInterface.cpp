// The transport facade: send targets built from plain arguments, handed to
// the network manager or the file-transfer front end.
#include "transport/facade/ZUCommonInterface.h"

#include <new>

#include "common/Content.h"
#include "common/ZULogger.h"
#include "transport/base/NetworkClass.h"
#include "transport/base/NetworkDevice.h"
#include "transport/base/NetworkInfo.h"
#include "transport/facade/AddressSweep.h"
#include "transport/facade/NetworkManager.h"

using VESK::Common::Aggregate;
using VESK::Common::Content;
using VESK::Common::LocalNetInfo;
using zU::Common::DataTransferEventCallBackFn;
using zU::Common::FileTransfer;
using zU::Common::FileTransferEventCallBackFn;
using zU::Common::InteractionCallBackFn;
using zU::Common::NetworkDevice;
using zU::Common::NetworkInfo;
using zU::Common::ZU_INTERACTION_FILETRANSFER;

ZUCommonInterface* ZUCommonInterface::m_pInstance = nullptr;

namespace {

// Which fields of a send target carry the peer's address: TCP sends read
// ip, datagrams broadcastAddr, file sends (either way) both.
enum class PeerField { Tcp, Udp, Both };

// A send target for one operation: id "default", IPv4, its own copy of the
// sending app's APPInfo; gone (with the copy) when the operation returns.
struct SendTarget {
    // The peer goes into the constructor's address argument unless the field is Udp, and into
    // broadcastAddr unless it is Tcp. A Udp target thus has an empty ip, and Both fills the two
    // fields with the same string. The caller must have checked app already, since it arrives here
    // as a reference.
    SendTarget(const std::string& peer, const VESK::Common::APPInfo& app, PeerField field)
        : info("default", field == PeerField::Udp ? std::string() : peer, &app) {
        if (field != PeerField::Tcp) info.broadcastAddr = peer;
    }
    NetworkInfo info;
};

// Every send needs the sending app: a NULL APPInfo is refused.
bool hasApp(const VESK::Common::APPInfo* app, const char* operation) {
    // The senders test this before they look at their manager or front-end pointer, so a missing
    // app is logged even when the facade has nothing to send with.
    if (app != nullptr) return true;
    ZULOGW("%s: APPInfo == NULL", operation);
    return false;
}

// The workers take the payload as char* and only read it.
char* payload(const char* data) { return const_cast<char*>(data); }

}  // namespace

ZUCommonInterface::ZUCommonInterface() : m_pFileTransfer(nullptr), m_pNetworkManager(nullptr) {
    // An existing front end is reused and a new one is made only when there is none.
    if (FileTransfer::m_instance == nullptr) FileTransfer::m_instance = new (std::nothrow) FileTransfer();
    m_pFileTransfer = FileTransfer::m_instance;
    if (m_pFileTransfer == nullptr) {
        ZULOGE("Out of memory.\n");
        // Both members stay NULL on this path. The object remains usable because its methods test
        // the pointer they need and answer 0, false or an empty string, or do nothing.
        return;
    }
    // The manager belongs to the file-transfer front end; this is a borrowed pointer, valid only
    // as long as that object lives.
    m_pNetworkManager = m_pFileTransfer->getNetworkManager();
}

ZUCommonInterface::~ZUCommonInterface() {
    // The front end is deleted through its static pointer, which is then cleared so that a facade
    // built later creates a new one. The borrowed manager pointer is dropped with it and must not
    // be used after this point.
    delete FileTransfer::m_instance;
    FileTransfer::m_instance = nullptr;
    m_pFileTransfer = nullptr;
    m_pNetworkManager = nullptr;
    ZULOGI("ZUCommonInterface destroyed");
}

// The address is stored through a static call, so it applies to the whole process and works even
// if the constructor ran out of memory.
void ZUCommonInterface::setMacInfo(const std::string& mac) { zU::Common::NetworkClass::setMacAddress(mac); }

// ---- Per-type callbacks and handler app ids

int ZUCommonInterface::addCallBackPerInteraction(ZUInteractionType type, InteractionCallBackFn fn, void* userData) {
    // Setting a callback replaces the type's current one and drops its handler id, so callers are
    // kept away from the type that file transfers use.
    if (type == ZU_INTERACTION_FILETRANSFER) {
        ZULOGW("Cannot register ZU_INTERACTION_FILETRANSFER type!");
        return 0;
    }
    if (m_pNetworkManager == nullptr) return 0;
    return m_pNetworkManager->addCallBackPerInteraction(type, fn, userData);
}

int ZUCommonInterface::deleteCallBackPerInteraction(ZUInteractionType type) {
    // The reserved type is refused silently here, whereas adding a callback for it logs a warning.
    if (type == ZU_INTERACTION_FILETRANSFER || m_pNetworkManager == nullptr) return 0;
    return m_pNetworkManager->deleteCallBackPerInteraction(type);
}

int ZUCommonInterface::addDataTransferCallback(ZUInteractionType type, DataTransferEventCallBackFn fn,
                                               void* userData) {
    if (type == ZU_INTERACTION_FILETRANSFER || m_pNetworkManager == nullptr) return 0;
    return m_pNetworkManager->addDataTransferCallback(type, fn, userData);
}

int ZUCommonInterface::removeDataTransferCallback(ZUInteractionType type) {
    if (type == ZU_INTERACTION_FILETRANSFER || m_pNetworkManager == nullptr) return 0;
    return m_pNetworkManager->removeDataTransferCallback(type);
}

int ZUCommonInterface::deleteAllCallBack() {
    if (m_pNetworkManager == nullptr) return 0;
    // Unlike the per-type calls above, this one makes no exception for
    // ZU_INTERACTION_FILETRANSFER.
    return m_pNetworkManager->deleteAllCallBack();
}

int ZUCommonInterface::registerHandlerAppID(ZUInteractionType type, unsigned char appID) {
    if (m_pNetworkManager == nullptr || m_pFileTransfer == nullptr) return 0;
    // The manager decides first who handles the type. An app that comes second gets 0 here, and
    // the file-transfer front end never hears of it. After a success the result is the front end's
    // own.
    if (m_pNetworkManager->registerHandlerAppID(type, appID) == 0) return 0;
    return m_pFileTransfer->registerHandlerAppID(appID);
}

int ZUCommonInterface::unRegisterHandlerAppID(ZUInteractionType type, unsigned char appID) {
    if (m_pNetworkManager == nullptr || m_pFileTransfer == nullptr) return 0;
    // The manager answers 1 for every valid type, whether or not appID was its handler, so only an
    // invalid type keeps the request from the front end.
    if (m_pNetworkManager->unRegisterHandlerAppID(type, appID) == 0) return 0;
    return m_pFileTransfer->unRegisterHandlerAppID(appID);
}

int ZUCommonInterface::addReceiveCallBack(FileTransferEventCallBackFn fn, void* userData) {
    if (m_pFileTransfer == nullptr) return 0;
    return m_pFileTransfer->addReceiveCallBack(fn, userData);
}

// ---- Receive settings and transfer control

void ZUCommonInterface::setRenamedReceiveOption(bool rename, const APPInfo* app) {
    if (m_pFileTransfer != nullptr) m_pFileTransfer->setRenamedReceiveOption(rename, app);
}

int ZUCommonInterface::setFileInfoFreq(int freq, const APPInfo* app) {
    if (m_pFileTransfer == nullptr) return 0;
    return m_pFileTransfer->setFileInfoFreq(freq, app);
}

int ZUCommonInterface::setReceiveDirectory(const std::string& dir, const APPInfo* app) {
    if (m_pFileTransfer == nullptr) return 0;
    return m_pFileTransfer->setReceiveDirectory(dir, app);
}

std::string ZUCommonInterface::getReceiveDirectory(const APPInfo* app) {
    // An empty string stands for "no front end"; callers should test for it before building a path
    // from the result.
    if (m_pFileTransfer == nullptr) return std::string();
    return m_pFileTransfer->getReceiveDirectory(app);
}

int ZUCommonInterface::cancelTransferByID(unsigned long id, bool isSend) {
    if (m_pFileTransfer == nullptr) return 0;
    // The id alone does not tell the direction, so the caller has to say through isSend which side
    // is to be asked.
    return isSend ? m_pFileTransfer->cancelSendID(id) : m_pFileTransfer->cancelReceiveID(id);
}

int ZUCommonInterface::pauseSendByID(unsigned long id, bool pause) {
    if (m_pFileTransfer == nullptr) return 0;
    return m_pFileTransfer->pauseSendID(id, pause);
}

int ZUCommonInterface::removeRemoteAppSockets(ZUInteractionType type, const std::string& ip, int remoteAppID) {
    if (m_pNetworkManager == nullptr) return 0;
    return m_pNetworkManager->removeRemoteAppSockets(type, ip, remoteAppID);
}

// ---- Data messages and datagrams

int ZUCommonInterface::unicast(const char* data, int len, const std::string& ip, ZUInteractionType type,
                               const APPInfo* app, bool confirm, int async) {
    if (!hasApp(app, "unicast") || m_pNetworkManager == nullptr) return 0;
    // The target lives on this stack frame and is gone when the call returns. A send that is
    // queued must not depend on it afterwards, and the same holds for the targets built in the
    // methods below.
    SendTarget target(ip, *app, PeerField::Tcp);
    return m_pNetworkManager->senddata(payload(data), len, &target.info, type, confirm, async);
}

int ZUCommonInterface::sendSearchVESKAppData(const char* data, int len, const std::string& ip,
                                             ZUInteractionType type, const APPInfo* app, bool confirm) {
    if (!hasApp(app, "sendSearchVESKAppData") || m_pNetworkManager == nullptr) return 0;
    SendTarget target(ip, *app, PeerField::Tcp);
    return m_pNetworkManager->sendSearchVESKdata(payload(data), len, &target.info, type, confirm);
}

int ZUCommonInterface::broadSearchVESKAppData(const char* data, int len, const std::string& ip,
                                              ZUInteractionType type, const APPInfo* app) {
    if (!hasApp(app, "broadSearchVESKAppData") || m_pNetworkManager == nullptr) return 0;
    // Udp leaves ip empty and puts the address into broadcastAddr, the field that datagrams read.
    // With Tcp here the datagram would have no peer.
    SendTarget target(ip, *app, PeerField::Udp);
    return m_pNetworkManager->broadSearchVESKAppData(payload(data), len, &target.info, type);
}

int ZUCommonInterface::broadcast(const char* data, int len, const std::string& ip, ZUInteractionType type,
                                 bool multicast, const APPInfo* app) {
    if (!hasApp(app, "broadcast") || m_pNetworkManager == nullptr) return 0;
    SendTarget target(ip, *app, PeerField::Udp);
    // The multicast flag only picks the manager's method; the target is built in the same way for
    // both.
    if (multicast) return m_pNetworkManager->multicast(payload(data), len, &target.info, type);
    return m_pNetworkManager->broadcast(payload(data), len, &target.info, type);
}

int ZUCommonInterface::unicastHugeUDP(const char* data, int len, const std::string& ip, ZUInteractionType type,
                                      const APPInfo* app) {
    ZULOGD("In unicastHugeUDP");
    if (!hasApp(app, "unicastHugeUDP") || m_pNetworkManager == nullptr) return 0;
    SendTarget target(ip, *app, PeerField::Udp);
    return m_pNetworkManager->unicastHugeUDP(payload(data), len, &target.info, type);
}

int ZUCommonInterface::unicastUDP(const char* data, int len, const std::string& ip, ZUInteractionType type,
                                  const APPInfo* app, DataTransferEventCallBackFn fn, void* userData) {
    ZULOGD("In unicastUDP");
    if (!hasApp(app, "unicastUDP") || m_pNetworkManager == nullptr) return 0;
    SendTarget target(ip, *app, PeerField::Udp);
    return m_pNetworkManager->unicastUDP(payload(data), len, &target.info, type, fn, userData);
}

// ---- Sweeps

int ZUCommonInterface::broadSearchVESKAppData(const char* data, int len, const std::string& startIP,
                                              const std::string& endIP, ZUInteractionType type,
                                              const APPInfo* app) {
    // The result is whatever the block walk returns. A failed send is logged and the walk goes on,
    // so the result does not tell how many messages went out.
    return zU::Common::forEachAddressOfBlock(startIP, endIP, [&](const std::string& address) {
        // One address instead of two selects the single-address overload, so this is no recursion.
        // A NULL app is caught there, once per address, and each address then logs its failure as
        // well.
        if (broadSearchVESKAppData(data, len, address, type, app) == 0) {
            ZULOGW("broadSearchVESKAppData to %s fail!", address.c_str());
        }
    });
}

int ZUCommonInterface::broadunicast(const char* data, int len, const std::string& startIP,
                                    const std::string& endIP, ZUInteractionType type, const APPInfo* app) {
    return zU::Common::forEachAddressOfBlock(startIP, endIP, [&](const std::string& address) {
        // Passing false for multicast sends a separate datagram to each address of the block,
        // which is why one unreachable address does not affect the others.
        if (broadcast(data, len, address, type, false, app) == 0) {
            ZULOGW("broadunicast to %s fail!", address.c_str());
        }
    });
}

// ---- File sends

unsigned long ZUCommonInterface::sendFile(const std::string& path, const std::string& ip,
                                          FileTransferEventCallBackFn fn, void* userData, const APPInfo* app,
                                          bool udp, int priority) {
    // This test has to stay ahead of the log line below, which reads remoteAppID and
    // interactionType from app.
    if (!hasApp(app, "sendFile") || m_pFileTransfer == nullptr) return 0;
    ZULOGD("Sending file %s to %s, remoteID=%d, type=%d", path.c_str(), ip.c_str(), app->remoteAppID,
           static_cast<int>(app->interactionType));
    // The transport is chosen only by the udp flag further down, so the target carries the peer in
    // both fields and serves either way.
    SendTarget target(ip, *app, PeerField::Both);
    // The flag becomes the mode number that the network manager uses for its content sends: 1 is
    // UDP and 0 is TCP with the given priority.
    return m_pFileTransfer->sendFile(path, &target.info, fn, userData, udp ? 1 : 0, priority);
}

unsigned long ZUCommonInterface::sendDirectory(const std::string& dir, const std::string& ip,
                                               FileTransferEventCallBackFn fn, void* userData, const APPInfo* app,
                                               bool udp, int priority) {
    if (!hasApp(app, "sendDirectory") || m_pFileTransfer == nullptr) return 0;
    SendTarget target(ip, *app, PeerField::Both);
    // A directory travels as one Content of directory type and takes the same route as other
    // content. The object is local and ends with this call, as the target does.
    Content directory(dir, VESK::Common::ZU_DIRECTORYTYPE);
    return m_pFileTransfer->sendContent(&directory, &target.info, fn, userData, udp ? 1 : 0, priority);
}

unsigned long ZUCommonInterface::sendFileList(Aggregate* contents, const std::string& ip,
                                              FileTransferEventCallBackFn fn, void* userData, const APPInfo* app,
                                              bool udp, int priority) {
    if (!hasApp(app, "sendFileList") || m_pFileTransfer == nullptr) return 0;
    SendTarget target(ip, *app, PeerField::Both);
    // The list is handed on as it came: this method neither tests contents for NULL nor frees it.
    return m_pFileTransfer->sendContents(contents, &target.info, fn, userData, udp ? 1 : 0, priority);
}

// ---- This device

bool ZUCommonInterface::getLocalNetworkInfo(LocalNetInfo* out) {
    if (out == nullptr) {
        ZULOGW("pLocalNetInfo == NULL");
        return false;
    }
    NetworkDevice device;
    std::string name;
    const bool named = device.GetDeviceName(name) != 0;
    // Without a device name the caller's record is left untouched, so false means that nothing in
    // it has changed.
    if (named) {
        // The interfaces are copied into the record, so it does not depend on the local device
        // object after the return. Copies are appended: filling the same record twice with 2
        // interfaces leaves 4 entries, so a caller who wants a fresh list passes a fresh record.
        // The returned count is not used, and true says only that the name was found, not that
        // there are interfaces.
        out->setLocalMediaInfo(device.getNetworkInfo());
        out->deviceName = name;
    }
    return named;
}
