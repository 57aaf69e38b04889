// The action handler: the process-wide core of the action server. It owns
// the request, response and update queues, the registered local apps, the
// peer app list, this device's interface record and the transport facade
// (and with it the whole transport), and runs three threads: the request
// thread that dispatches each request by its action id, the check-alive
// thread (100 ms rounds: sleep and wake-up acknowledgements, the periodic
// search, the liveness scan of the peers) and the update thread that sends
// the joins of the local apps.
//
// Lock order: the peer list's lock before the registered-app list's lock
// before the update queue's lock; the network-device lock is taken alone.
// No network send is made while the peer list's lock is held, except the
// socket release of removeInterAppWithSameType.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/APPInfo.h"
#include "server/ServerQueues.h"
#include "server/ServerRecords.h"
#include "server/app/ApplicationList.h"
#include "server/app/TransferOwners.h"
#include "server/discovery/PeerAppList.h"
#include "server/handler/TaskID2AppID.h"
#include "server/discovery/UpdateQueue.h"
#include "server/protocol/InteractionApp.h"
#include "transport/base/CallBacks.h"
#include "transport/facade/FileTransferEvent.h"

class ZUCommonInterface;
namespace VESK {
namespace Common {
class LocalNetInfo;
}  // namespace Common
}  // namespace VESK

namespace VESK {
namespace Server {

// Copies at most n - 1 characters of src into dst and always ends dst with
// a NUL at n - 1; returns dst.
char* STRNCPY(char* dst, const char* src, unsigned n);

class ActionHandler {
public:
    // The singleton, created on the first call (on the request server's
    // starting thread, before any other thread of the handler exists).
    // Creating it brings the transport up and reads the interfaces.
    static ActionHandler* getInstance();
    // The singleton or NULL, never creating it (transport callbacks).
    static ActionHandler* peekInstance() { return m_pInstance.load(); }
    // Deletes the singleton: 1; 0 when there is none.
    static int destroyInstance();

    virtual ~ActionHandler();
    ActionHandler(const ActionHandler&) = delete;
    ActionHandler& operator=(const ActionHandler&) = delete;

    // Starts the request, check-alive and update threads: 1 all started, 0
    // when one could not be (the ones started end when the handler stops).
    int createActionHandlerThread();

    // Pushes a request (receive threads). 1 stored.
    int postRequest(stRequest& req);
    // Pops the next response without blocking (response thread): 1 taken, 0 none.
    int getResponse(stResponse& res);
    // Waits up to milliseconds for a queued response (response thread).
    void waitForResponse(int milliseconds);
    // Queues a response or event for the connection (socket, serial); takes
    // the message. 1 queued, 0 dropped (message deleted). Any thread.
    int sendResponse(int socket, uint32_t serial, ReqResBase* message);

    // Stopping, on the request server's stopping thread: prepareStop (every
    // peer reported removed), then after the response thread ended stop
    // (callbacks removed, request thread joined, byebyes, ids released,
    // the other two threads joined). stop: 1 every join succeeded; 0 not
    // started or a join failed.
    int prepareStop();
    int stop();
    // The check-alive thread's rest and its end, each acknowledged by a
    // round of that thread that began after the call (never by an earlier
    // round). 1 done or already so; 0 not acknowledged within 5 s (the flag
    // is restored). Any thread but the check-alive thread.
    int sleep();
    int wakeup();

    bool isStarted() const { return m_bStarted.load(); }
    bool isSleeping() const { return m_bSleep.load(); }

    // The message callback of every client interaction type (the
    // transport's receive threads): discovery messages and received data;
    // dropped while the handler is not started.
    static void zuReceiveDataCallBack(char* data, int len, void* user, void* appInfo);

    // ---- This device.

    // Whether mac is this device's MAC text (exactly). Any thread.
    bool isLocalAddress(const char* mac) const;
    // This device's MAC text, "" while not known. Any thread.
    std::string getMacAddress() const;
    // Caller holds the network-device lock: makes sure the interface record
    // is there (refresh: read it anew) and learns the MAC from the first
    // interface that has one. 1 the record holds the interfaces, 0 not.
    int zuGetLocalNetworkDevice(bool refresh);
    int lockNetworkDevice();
    int unlockNetworkDevice();
    // Under the app list's lock: whether an app of the type and id is
    // registered (error line when not).
    bool checkAgentAppInList(const CApplication& app);

    // ---- Discovery texts and broadcasts (any thread).

    // The text of msgType with this device's MAC and info, appended to out;
    // 0 while the MAC is not known.
    int makeInteractionAppMessage(const char* msgType, const char* info, std::string& out) const;
    static int makeInteractionAppMessage(const char* mac, const char* msgType, const char* info, std::string& out);
    // Splits a received payload of length bytes (never read past it).
    static int parseInteractionAppMessage(const char* text, size_t length, std::string& msgType, std::string& info,
                                          std::string& mac);
    // The text as a discovery datagram to every interface's broadcast
    // address and every range of the range file (read anew each time).
    // 1; 0 when the interfaces cannot be read.
    int broadcastMessage(const char* text, int type, const VESK::Common::APPInfo& app);
    // Builds the text with this device's MAC and broadcasts it; 0 when the
    // text cannot be built.
    int broadcastAliveMessage(const char* msgType, const char* info, int type, const VESK::Common::APPInfo& app);
    // "VESK:byebye" for the app five times (50, 50, 100, 50 ms apart); 0
    // at once, without a send, while this device's MAC is not known.
    int leaveNotify(const CApplication& app);

    // ---- The peer list (PeerAppList.h for the lock column).

    int lockInterAppList() { return m_interApps.lock(); }
    int unlockInterAppList() { return m_interApps.unlock(); }
    PeerAppList& interApps() { return m_interApps; }
    int findInterAppIndex(const InteractionApp& app) const { return m_interApps.findInterAppIndex(app); }
    int findInterAppIndex(int type, int id, const char* ip) const { return m_interApps.findInterAppIndex(type, id, ip); }
    bool checkInterAppInList(const InteractionApp& app) { return m_interApps.checkInterAppInList(app); }
    InteractionApp* findInterApp(const InteractionApp& app) { return m_interApps.findInterApp(app); }
    unsigned char getInterAppVersion(const InteractionApp& app) { return m_interApps.getInterAppVersion(app); }
    void updateInterAppTime(int index) { m_interApps.updateInterAppTime(index); }
    void updateInterAppTime(const InteractionApp& app) { m_interApps.updateInterAppTime(app); }
    int renewInterApp(const InteractionApp& app, unsigned char version) { return m_interApps.renewInterApp(app, version); }
    void setRemoteAppName(InteractionApp& app) { m_interApps.setRemoteAppName(app, getMacAddress()); }
    // Appends the peer and has every local app of its type announce itself
    // again. 1 appended; 0 when it was known already (renewed instead): the
    // caller then reports no addition.
    int addInterApp(const InteractionApp& app, unsigned char version);
    // Removes the peer and releases its sockets; no event. 1 removed, 0 none.
    int removeInterApp(const InteractionApp& app);
    // Replaces the same app at the same address seen with another MAC:
    // sockets released and one APP_CHANGE_REMOVED. 1 replaced, 0 none.
    int removeInterAppWithSameIP(const InteractionApp& app);
    // Removes every peer of the type (sockets released under the lock); no event.
    void removeInterAppWithSameType(int type);

    // ---- App-change events and update items.

    // Reports the change to every registered local app (newest first).
    // Takes the app list's lock: call without it.
    static void appChangeCallBack(const InteractionApp& app, int event);
    // Queues an InterAppChangeRes for localApp when it asked for app-change
    // events and is of the app's type. The queueing result, 0 when none.
    int appChangeNotification(const InteractionApp& app, int event, const CApplication& localApp);
    // A join for every local app of the app's type (newest first); 1.
    int refreshRelatedApp(const InteractionApp& app);
    // A join for every registered local app (oldest first).
    void startupSearching();
    // Queues an update item; takes its copy. 1 queued, 0 dropped.
    int addUpdateInterAppRequest(const UpdateInterAppItem& item) { return m_updateInterAppQueue.addUpdateInterAppRequest(item); }
    // Re-confirms localApp ("VESK:accept") to every known peer of its type,
    // removing (and reporting) each that cannot be reached. 1; 0 when the
    // text cannot be built.
    int checkInterAppList(const CApplication& localApp);

    // ---- Liveness of the peers (ActionHandlerLiveness.cpp).

    // What one liveness scan did, in scan order: the entries it probed, with
    // whether each probe was sent and confirmed, and the ones it removed and
    // reported as APP_CHANGE_REMOVED.
    struct LivenessScan {
        std::vector<InteractionApp> probed;
        std::vector<bool> confirmed;
        std::vector<InteractionApp> removed;
    };
    // One scan of the peer list at tick now, from the last entry to the
    // first (idle: ticks from an entry's last traffic to now, across the
    // clock's wrap). Below the probe limit an entry is kept; an entry of this
    // device is kept while its app is registered, else removed; one of
    // another device is probed with "VESK:alive" and kept, or removed once
    // at the remove limit (kept while this device's MAC is not known). The
    // check-alive thread; tests call it directly. Takes the peer list's lock
    // and inside it the app list's; probes and removals run without either.
    LivenessScan checkInterAppsAlive(long now);
    // Totals of the scans since the handler was made. Any thread.
    struct LivenessCounts {
        long probes = 0;
        long confirmed = 0;
        long removed = 0;
    };
    LivenessCounts livenessCounts() const;
    // Test hook: the probe and remove limits and the scan interval (every
    // scanEvery + 0..scanJitter), all in ticks and process-wide; the
    // check-alive thread reads them at every round. Production values:
    // 180000, 300000, 30000, 60000; resetLivenessTimingForTest restores them.
    static void setLivenessTimingForTest(long probeIdle, long removeIdle, long scanEvery, long scanJitter);
    static void resetLivenessTimingForTest();

    // The owners of file transfers: a send handler notes the send id of the
    // app that started it, the file callbacks pass every event on. Transfer
    // control serves only the owner. Any thread.
    TransferOwners& transferOwners() { return m_transferOwners; }

    // Task ids and their apps (TaskID2AppID.h). Any thread.
    int addTaskID2AppID(unsigned long taskID, VESK::Common::APPInfo app) { return m_taskID2AppID.add(taskID, app); }
    TaskID2AppID getTaskID2AppID(unsigned long taskID) const { return m_taskID2AppID.get(taskID); }

    CApplicationList* getApplicationList() { return m_pApplicationList; }
    ZUCommonInterface* getCommonInterface() { return m_pCommonInterface; }

private:
    ActionHandler();

    static unsigned int run(void* self);
    static unsigned int checkAppAlive(void* self);
    static unsigned int updateInterApp(void* self);
    int loop();
    void dispatchMessage(const stRequest& req);
    void checkAliveLoop();
    void updateLoop();
    // The check-alive thread acknowledges the state asked for, once per round.
    void acknowledgeSleepState();
    int waitForSleepState(bool sleeping);
    // Sleeps up to milliseconds, less when the handler stops.
    void pause(int milliseconds);

    // Received data (ActionHandlerReceive.cpp): a TCP data message to the
    // app the header addresses, a datagram or large datagram to every app of
    // the header's type (newest first); only apps that asked get events.
    void onReceivedData(uint32_t kind, const char* payload, int length, const std::string& senderIP,
                        const VESK::Common::APPInfo& header);
    // Events of files received from peers (the file-transfer event thread):
    // ReceiveFileRes to the addressed app when it asked for file events.
    static void zuReceiveFileCallBack(file_transfer_event ev, void* user);
    // Where the events of one registered app go, and what it asked for.
    struct AppConnection {
        int socket = -1;
        uint32_t serial = 0;
        bool receivesData = false;
        bool receivesFiles = false;
    };
    // Under the app list's lock, the app of type and id: false when none.
    bool findAppConnection(int type, int id, AppConnection& out);
    // Under the peer list's lock, notes traffic of the peer entry (if any).
    void touchInterApp(int type, int id, const std::string& ip);
    void onDiscoveryMessage(uint32_t kind, const char* payload, size_t length, const std::string& senderIP,
                            const VESK::Common::APPInfo& header);
    void onJoin(const InteractionApp& sender, const std::string& senderIP, const VESK::Common::APPInfo& header);
    void onNewMember(InteractionApp sender, const std::string& senderIP, const VESK::Common::APPInfo& header);
    void onAccept(const InteractionApp& sender, const VESK::Common::APPInfo& header);
    void onAlive(const std::string& senderIP, const VESK::Common::APPInfo& header);
    void onByeBye(const InteractionApp& sender, const char* path);
    // Every local app of the header's type answers the sender with an accept
    // sent to `to`, newest first, until one send fails; a newcomer of
    // another device is added by the first answer and reported to that app
    // alone. False when the handler stopped meanwhile.
    bool answerWithAccepts(const InteractionApp& sender, const std::string& to, const VESK::Common::APPInfo& header,
                           bool newcomer);
    // The accept of local to the peer app peerID: its text and header. 0
    // (logged) while this device's MAC is not known.
    int makeAccept(const CApplication& local, uint8_t peerID, std::string& text, VESK::Common::APPInfo& answer) const;
    // The server's alive probe of a peer app: "VESK:alive" from the server
    // itself (sender id 15) to the peer's app id and type. 0 (logged) while
    // this device's MAC is not known.
    int makeAliveProbe(const InteractionApp& peer, std::string& text, VESK::Common::APPInfo& probe) const;
    // "VESK:newmember" with the app's IP, MAC and name.
    void broadcastNewMember(const InteractionApp& app);
    // Under the peer list's lock, whether the app is in it.
    bool isKnownInterApp(const InteractionApp& app);


    int onRegister(const stRequest& req);
    int onUnregister(const stRequest& req);
    // Unregisters app, the app of req's connection; answers req unless it
    // is the request of a closed connection.
    int unregisterApp(CApplication* app, const stRequest& req);
    int onSearchApp(const stRequest& req);
    int onRefreshApp(const stRequest& req);
    int onSetReceiveOption(const stRequest& req);
    int onGetLocalNetworkDevice(const stRequest& req);
    int onTransferControl(const stRequest& req);
    int onSendData(const stRequest& req);

    // ---- Data and file sends (ActionHandlerSends.cpp).

    // Files or directories over TCP (13) or UDP (51): the send id, 0 failed.
    int onSendFile(const stRequest& req);
    unsigned long zuSendFile(const char* path, const char* ip, const VESK::Common::APPInfo* app, bool udp,
                             int priority);
    static void zuSendFileCallBack(file_transfer_event ev, void* user);

    int onAsynSendData(const stRequest& req);
    int onSendUDPData(const stRequest& req);
    int onSendHugeUDPData(const stRequest& req);
    int onBroadcast(const stRequest& req);
    // 0 sent, RESULT_SEND_TIMEOUT no outcome within the time-out (ticks;
    // 40000 or more: none), RESULT_SEND_FAILED failed or refused.
    int zuSendData(const char* data, int len, const char* ip, int type, const VESK::Common::APPInfo* app,
                   bool confirm, int timeout);
    // 1 sent or queued, 0 refused.
    int zuSendUDPData(const char* data, int len, const char* ip, int type, const VESK::Common::APPInfo* app,
                      bool acknowledge);
    // To ip, or with "0.0.0.0" to every known peer of the type but the
    // sender (app's version set per peer): 1 every send accepted.
    int zuBroadcast(const char* data, int len, const char* ip, int type, bool flag, VESK::Common::APPInfo* app);
    static void zuSendUDPDataCallBack(data_transfer_event ev, void* user);
    static void zuSendTCPDataCallBack(data_transfer_event ev, void* user);
    // The outcome event (54 for tcp, else 52) to the sending app.
    void reportDataOutcome(const data_transfer_event& ev, bool tcp);
    struct SendOutcome;
    void sendThreadStarted();
    void sendThreadEnded();
    // Until every send-data thread has ended (they use the transport).
    void waitForSendThreads();

    static std::atomic<ActionHandler*> m_pInstance;

    RequestQueue* m_pRequestQueue;
    ResponseQueue* m_pResponseQueue;
    InterAppUpdateQueue m_updateInterAppQueue;
    CApplicationList* m_pApplicationList;
    ZUCommonInterface* m_pCommonInterface = nullptr;
    VESK::Common::LocalNetInfo* m_pLocalNetInfo = nullptr;  // guarded by m_mutexNetworkDevice
    PeerAppList m_interApps;
    TransferOwners m_transferOwners;
    TaskID2AppIDList m_taskID2AppID;
    // Types whose message callback is installed in the transport (request
    // thread only): installing it again would drop the receive directories
    // that the type's other apps set.
    std::bitset<256> m_callbackTypes;
    pthread_mutex_t m_mutexNetworkDevice;

    // This device's MAC text: written once (under the network-device lock)
    // before m_bMacKnown is set; read by any thread after it is.
    std::string m_macAddress;
    std::atomic<bool> m_bMacKnown{false};

    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bSleep{false};
    // The sleep handshake: every sleep or wakeup call takes a new request
    // number; the check-alive thread acknowledges the newest one it has
    // seen at the start of a round, with the state it found.
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepCond;
    unsigned long m_sleepRequest = 0;      // guarded by m_sleepMutex
    unsigned long m_sleepAcknowledged = 0; // guarded by m_sleepMutex
    std::mutex m_stopMutex;
    std::condition_variable m_stopCond;  // wakes the pauses of the handler's threads on stop

    // Totals of the liveness scans (check-alive thread writes, any reads).
    std::atomic<long> m_nLivenessProbes{0};
    std::atomic<long> m_nLivenessProbesConfirmed{0};
    std::atomic<long> m_nLivenessRemovals{0};

    // Live send-data threads of timed sends.
    std::mutex m_sendThreadsMutex;
    std::condition_variable m_sendThreadsCond;
    int m_nSendThreads = 0;  // guarded by m_sendThreadsMutex

    long m_nHandleRequestThreadID = 0;
    long m_nCheckAliveThreadID = 0;
    long m_nUpdateInterAppListID = 0;
};

}  // namespace Server
}  // namespace VESK
