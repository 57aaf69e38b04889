// Action handler, the message callback's discovery side: every discovery
// message that reaches this device (joins and newmembers as datagrams;
// accepts, alive probes and byebyes over TCP) notes the sender's traffic,
// is answered by the local apps of its type and changes the peer list.
// It runs on the transport's receive threads, several at once.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/discovery/DiscoveryText.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "transport/base/ReceivedDataRecord.h"
#include "transport/base/SharedRandom.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

namespace {

// The sender id of the server's own probes.
constexpr uint8_t VESK_SERVER_APP_ID = 15;

zU::Common::ZUInteractionType interactionOf(int type) { return static_cast<zU::Common::ZUInteractionType>(type); }

// Blocks the calling receive thread, so callers must not hold a list lock here. A value of 0 adds
// no pause.
void sleepMilliseconds(long milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

// Entry point from the transport; user carries the handler. Records are dropped while the handler
// is stopped, when they are too short or when they cannot be decoded. The rest count as traffic of
// their sender first and are then passed on by packet kind.
void ActionHandler::zuReceiveDataCallBack(char* data, int len, void* user, void* appInfo) {
    ActionHandler* handler = static_cast<ActionHandler*>(user);
    if (handler == nullptr || !handler->isStarted()) return;
    // A record must be longer than its fixed extra bytes, so one with an empty payload is refused
    // as well.
    if (len <= zU::Common::ZU_RECEIVED_RECORD_EXTRA || data == nullptr || appInfo == nullptr) {
        ZULOGE("Too short msglen! sizeof(sockaddr_in)=%d,sizeof(PACKET_TYPE_SIZE)=%d", 16,
               zU::Common::PACKET_TYPE_SIZE);
        return;
    }
    uint32_t kind = 0;
    const char* payload = nullptr;
    int length = 0;
    sockaddr_in from{};
    if (!zU::Common::ReceivedDataRecord::read(data, len, &kind, &payload, &length, &from)) return;
    const VESK::Common::APPInfo header = *static_cast<const VESK::Common::APPInfo*>(appInfo);
    const std::string senderIP = VESK::Common::Inet_ntoa(from.sin_addr);
    ZULOGD("Receiving data, type=%x, msgLen=%d, from %s:%d", kind, len, senderIP.c_str(), header.localAppID);

    // Done before the kind and the text are looked at, so a record with an unknown kind or an
    // unreadable text still counts as traffic. The sender is identified by type, app ID and IP
    // together.
    handler->touchInterApp(header.interactionType, header.localAppID, senderIP);

    switch (kind) {
        case zU::Common::ZU_PACKET_BCAST_SEARCH_VESK:
        case zU::Common::ZU_PACKET_SEARCH_VESK:
            handler->onDiscoveryMessage(kind, payload, static_cast<size_t>(length), senderIP, header);
            break;
        case zU::Common::ZU_PACKET_UNICAST:
        case zU::Common::ZU_PACKET_BCAST:
        case zU::Common::ZU_UDP_HUGE_PACKET_TYPE:
            handler->onReceivedData(kind, payload, length, senderIP, header);
            break;
        default:
            ZULOGW("Unknown type:%d", static_cast<int>(kind));
            break;
    }
}

// Builds the peer entry from three sources: name and MAC from the text, the IP from the socket
// address, type and app ID from the header. The packet kind then decides which messages are
// accepted: join and newmember only as broadcasts, accept and alive only as direct messages,
// byebye as either.
void ActionHandler::onDiscoveryMessage(uint32_t kind, const char* payload, size_t length, const std::string& senderIP,
                                       const VESK::Common::APPInfo& header) {
    std::string msgType, info, mac;
    if (parseInteractionAppMessage(payload, length, msgType, info, mac) == 0) {
        // The payload need not end in a zero, so the search for one stops at length before the
        // text is logged with %s.
        const std::string text(payload, strnlen(payload, length));
        ZULOGW("parseInteractionAppMessage failure!, pTmpBuf=%s", text.c_str());
        return;
    }
    InteractionApp sender;
    STRNCPY(sender.szName, info.c_str(), sizeof sender.szName);
    STRNCPY(sender.szMac, mac.c_str(), sizeof sender.szMac);
    STRNCPY(sender.szIP, senderIP.c_str(), sizeof sender.szIP);
    sender.nInteractionType = header.interactionType;
    sender.nAppID = header.localAppID;
    // The MAC decides whether the sender is on this device, not the IP it sent from.
    sender.fLocalDevice = isLocalAddress(sender.szMac) ? 1 : 0;
    ZULOGD("fLocalDevice=%d", sender.fLocalDevice);

    if (kind == zU::Common::ZU_PACKET_BCAST_SEARCH_VESK) {
        ZULOGD("ZU_PACKET_BCAST_SEARCH_VESK : PacketType: %s", msgType.c_str());
        if (msgType == VESK_MSG_JOIN) {
            onJoin(sender, senderIP, header);
        } else if (msgType == VESK_MSG_NEWMEMBER) {
            onNewMember(sender, senderIP, header);
        } else if (msgType == VESK_MSG_BYEBYE) {
            ZULOGD("ZU_PACKET_BCAST_SEARCH_VESK : VESK_APP_LEAVE");
            onByeBye(sender, "ZU_PACKET_BCAST_SEARCH_VESK");
        } else {
            ZULOGW("Unknown type: %s", msgType.c_str());
        }
        return;
    }
    ZULOGD("Receive %s event", msgType.c_str());
    if (msgType == VESK_MSG_ACCEPT) {
        onAccept(sender, header);
    } else if (msgType == VESK_MSG_ALIVE) {
        onAlive(senderIP, header);
    } else if (msgType == VESK_MSG_BYEBYE) {
        ZULOGD("ZU_PACKET_SEARCH_VESK : VESK_APP_LEAVE");
        onByeBye(sender, "ZU_PACKET_SEARCH_VESK");
    } else {
        ZULOGW("Unknown strMsgType: %s", msgType.c_str());
    }
}

// The answer may be out of date once the lock is released. Callers that add or remove an entry
// therefore also check the result of that call before they report a change.
bool ActionHandler::isKnownInterApp(const InteractionApp& app) {
    lockInterAppList();
    const bool known = findInterAppIndex(app) >= 0;
    unlockInterAppList();
    return known;
}

// Reads the app through a reference into the application list, so both callers hold that list's
// lock. The answer carries the local app's own header with the asking side's ID as remoteAppID;
// for a server probe that is 15.
int ActionHandler::makeAccept(const CApplication& local, uint8_t peerID, std::string& text,
                              VESK::Common::APPInfo& answer) const {
    if (makeInteractionAppMessage(VESK_MSG_ACCEPT, local.getName() == nullptr ? "" : local.getName(), text) == 0) {
        ZULOGE("makeInteractionAppMessage failure!");
        return 0;
    }
    answer = local.getAppInfo();
    answer.remoteAppID = peerID;
    return 1;
}

// The probe goes out under the server's ID, 15, and names the peer's app in remoteAppID. The
// receiving server uses that ID and the type in onAlive to find the one app that must answer.
// Returns 0 if the text cannot be built, for instance while the MAC is unknown.
int ActionHandler::makeAliveProbe(const InteractionApp& peer, std::string& text,
                                  VESK::Common::APPInfo& probe) const {
    if (makeInteractionAppMessage(VESK_MSG_ALIVE, "VESKServer", text) == 0) {
        ZULOGE("makeInteractionAppMessage failure!");
        return 0;
    }
    probe = VESK::Common::APPInfo();
    probe.localAppID = VESK_SERVER_APP_ID;
    probe.remoteAppID = static_cast<uint8_t>(peer.nAppID);
    probe.interactionType = peer.nInteractionType;
    return 1;
}

// Sends one accept to the given address for each local app of the header's type, and updates the
// peer list after each successful send. Returns false only if the handler was stopped meanwhile,
// which tells onJoin not to announce the sender; a failed send ends the walk but still returns
// true.
bool ActionHandler::answerWithAccepts(const InteractionApp& sender, const std::string& to,
                                      const VESK::Common::APPInfo& header, bool newcomer) {
    m_pApplicationList->lock();
    for (int i = m_pApplicationList->getAppCount() - 1; i >= 0; --i) {
        const CApplication* local = m_pApplicationList->getApp(i);
        if (local == nullptr) {
            ZULOGE("App == NULL!");
            continue;
        }
        if (local->getInteractionType() != header.interactionType) continue;
        std::string text;
        VESK::Common::APPInfo answer;
        // Leaves the loop with the lock still held, which the unlock after the loop expects. The
        // returns further down come after the unlock and so need none.
        if (makeAccept(*local, header.localAppID, text, answer) == 0) break;
        // The app may unregister while the list's lock is released.
        const CApplication copy(*local);
        // A send may block, and other threads must be able to use the application list meanwhile.
        // From here on only the copies are used, not local.
        m_pApplicationList->unlock();
        ZULOGD("Recv Broadcast and send accept ack begin!");
        if (m_pCommonInterface->sendSearchVESKAppData(text.c_str(), discoveryPayloadLength(text), to,
                                                      interactionOf(header.interactionType), &answer, true) == 0) {
            ZULOGW("sendSearchVESKAppData failure!");
            return true;
        }
        ZULOGD("fNewComerJoin=%d,interApp.fLocalDevice=%d", newcomer ? 1 : 0, sender.fLocalDevice);
        if (!m_bStarted.load()) return false;
        if (!newcomer || sender.fLocalDevice == 1) {
            renewInterApp(sender, header.version);
            ZULOGD("ZU_PACKET_BCAST_SEARCH_VESK : update interaction app to list : %s:%s:%s", sender.szIP,
                   sender.szName, sender.szMac);
        } else if (!isKnownInterApp(sender)) {
            removeInterAppWithSameIP(sender);
            // Added by this thread only: another one may have learnt of it meanwhile.
            if (addInterApp(sender, header.version) == 1) {
                appChangeNotification(sender, APP_CHANGE_ADDED, copy);
                ZULOGD("ZU_PACKET_BCAST_SEARCH_VESK : add interaction app to list : %s:%s:%s", sender.szIP,
                       sender.szName, sender.szMac);
            }
        }
        m_pApplicationList->lock();
        ZULOGD("Recv Broadcast and send accept ack end!");
    }
    m_pApplicationList->unlock();
    return true;
}

// Packs one text inside another. The inner one holds the app's MAC, its IP in the place of the
// message type, and its name; the outer one is a normal newmember text with this device's MAC. The
// header carries the announced app's ID and type, not the server's, and onNewMember relies on
// that.
void ActionHandler::broadcastNewMember(const InteractionApp& app) {
    // After a newmember the next check passes the interval test.
    InterAppUpdateQueue::resetRefreshTime();
    std::string info;
    makeInteractionAppMessage(app.szMac, app.szIP, app.szName, info);
    VESK::Common::APPInfo header;
    header.localAppID = static_cast<uint8_t>(app.nAppID);
    header.interactionType = app.nInteractionType;
    broadcastAliveMessage(VESK_MSG_NEWMEMBER, info.c_str(), app.nInteractionType, header);
}

void ActionHandler::onJoin(const InteractionApp& sender, const std::string& senderIP,
                           const VESK::Common::APPInfo& header) {
    // Must be read before the accepts are sent, because answerWithAccepts adds the sender and it
    // would then look known. The announcement below goes out even if no local app has the sender's
    // type.
    const bool newcomer = !isKnownInterApp(sender);
    if (!answerWithAccepts(sender, senderIP, header, newcomer)) return;
    if (newcomer && sender.fLocalDevice == 0) {
        // 50 to 100 ms, so that the servers that learn of it at once do not announce it in step.
        sleepMilliseconds(zU::Common::drawSharedRandom() % 51 + 50);
        broadcastNewMember(sender);
    }
}

void ActionHandler::onNewMember(InteractionApp sender, const std::string& senderIP,
                                const VESK::Common::APPInfo& header) {
    ZULOGD("ZU_PACKET_BCAST_SEARCH_VESK : VESK_APP_WELCOME_NEW_MEMBER");
    std::string ip, name, mac;
    if (VESK::Server::parseInteractionAppMessage(sender.szName, ip, name, mac) == 0) {
        ZULOGW("VESK_APP_WELCOME_NEW_MEMBER: parseInteractionAppMessage failure! interApp.szName=%s", sender.szName);
        return;
    }
    ZULOGD("parseInteractionAppMessage: interApp.szName=%s", sender.szName);
    // The news is of an app on another device, at that device's address. A
    // loopback address is this device's own server, which would confirm the
    // probe below and leave its connection open for every such newmember.
    in_addr announced{};
    if (inet_pton(AF_INET, ip.c_str(), &announced) != 1 || (ntohl(announced.s_addr) >> 24) == 127) {
        ZULOGW("VESK_APP_WELCOME_NEW_MEMBER: %s is no address of another device", ip.c_str());
        return;
    }
    STRNCPY(sender.szIP, ip.c_str(), sizeof sender.szIP);
    STRNCPY(sender.szName, name.c_str(), sizeof sender.szName);
    STRNCPY(sender.szMac, mac.c_str(), sizeof sender.szMac);
    sender.fLocalDevice = isLocalAddress(sender.szMac) ? 1 : 0;
    if (sender.fLocalDevice == 1) return;
    if (!isKnownInterApp(sender)) {
        // An app only heard of is probed; it is added when its own accept
        // answers the probe, never on hearsay alone: the news may be older
        // than the app's byebye, and the probe's transport confirmation
        // does not tell whether the app is still there.
        std::string text;
        VESK::Common::APPInfo probe;
        if (makeAliveProbe(sender, text, probe) == 0) return;
        if (m_pCommonInterface->sendSearchVESKAppData(text.c_str(), discoveryPayloadLength(text), sender.szIP,
                                                      interactionOf(sender.nInteractionType), &probe, true) == 0) {
            ZULOGW("sendSearchVESKAppData failure!");
            return;
        }
        if (!m_bStarted.load()) return;
    }
    answerWithAccepts(sender, senderIP, header, false);
}

// An accept answers a join or a probe. A known peer is only renewed; an unknown one is added,
// reported to the local side and, if it is on another device, announced to the other servers.
void ActionHandler::onAccept(const InteractionApp& sender, const VESK::Common::APPInfo& header) {
    ZULOGD("ZU_PACKET_SEARCH_VESK : %s", VESK_MSG_ACCEPT);
    if (isKnownInterApp(sender)) {
        renewInterApp(sender, header.version);
        ZULOGD("ZU_PACKET_SEARCH_VESK : update interaction app to list : %s:%s:%s", sender.szIP, sender.szName,
               sender.szMac);
        return;
    }
    removeInterAppWithSameIP(sender);
    // Another thread that learnt of the same app meanwhile has reported it.
    if (addInterApp(sender, header.version) == 0) return;
    appChangeCallBack(sender, APP_CHANGE_ADDED);
    ZULOGD("ZU_PACKET_SEARCH_VESK : add interaction app to list : %s:%s:%s", sender.szIP, sender.szName,
           sender.szMac);
    if (sender.fLocalDevice == 0) {
        // Waits 0 to 49 ms, so that servers that got an accept together spread their
        // announcements. The callback has run by then and is not delayed.
        sleepMilliseconds(zU::Common::drawSharedRandom() % 50);
        broadcastNewMember(sender);
    }
}

// Answers a probe for one local app, which must match in both type and ID. If none matches,
// nothing is sent, and the prober gets no accept to renew its entry.
void ActionHandler::onAlive(const std::string& senderIP, const VESK::Common::APPInfo& header) {
    if (header.localAppID != VESK_SERVER_APP_ID) ZULOGW("tmpAppInfo.remoteAppID != VESK_SERVER_APP_ID");
    m_pApplicationList->lock();
    for (int i = m_pApplicationList->getAppCount() - 1; i >= 0; --i) {
        const CApplication* local = m_pApplicationList->getApp(i);
        if (local == nullptr) {
            ZULOGE("App == NULL!");
            continue;
        }
        if (local->getInteractionType() != header.interactionType || local->getID() != header.remoteAppID) continue;
        std::string text;
        VESK::Common::APPInfo answer;
        if (makeAccept(*local, header.localAppID, text, answer) == 0) break;
        // Text and answer are complete by now and local is not touched again, so no copy of the
        // app is needed before the lock is released.
        m_pApplicationList->unlock();
        if (m_pCommonInterface->sendSearchVESKAppData(text.c_str(), discoveryPayloadLength(text), senderIP,
                                                      interactionOf(header.interactionType), &answer, true) == 0) {
            ZULOGW("sendSearchVESKAppData failure!");
        } else {
            ZULOGD("sendSearchVESKAppData send ok");
        }
        // Taken again only so that the unlock after the loop has a lock to release.
        m_pApplicationList->lock();
        break;
    }
    m_pApplicationList->unlock();
}

void ActionHandler::onByeBye(const InteractionApp& sender, const char* path) {
    if (!isKnownInterApp(sender)) return;  // the later copies of one leave notice
    // Two threads with copies of the same notice can both pass the check above. Only the one whose
    // removal succeeds reports it, so the change is reported once.
    if (removeInterApp(sender) == 0) return;
    appChangeCallBack(sender, APP_CHANGE_REMOVED);
    ZULOGD("%s : delete interaction app from list : %s:%s:%s", path, sender.szIP, sender.szName, sender.szMac);
}

}  // namespace Server
}  // namespace VESK
