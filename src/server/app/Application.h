// One registered local app: who it is (id within its interaction type), which
// request-server connection it came on, and which kinds of events it wants.
// App ids are scarce (four bits on the wire), so they are handed out per
// interaction type by a process-wide assigner that always reuses the lowest
// free id first.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "common/APPInfo.h"

namespace VESK {
namespace Server {

class CApplication {
public:
    // Highest app id of any interaction type; 15 on the wire is the server.
    static constexpr int kMaxID = 15;

    // No name, no flags; the creator sets id, socket number and type.
    CApplication();
    CApplication(const CApplication& other);
    // Copies id, type, socket number and connection serial, the four flags and a fresh heap copy of the name.
    CApplication& operator=(const CApplication& other);
    virtual ~CApplication();

    int getID() const { return m_nID; }
    void setID(int id) { m_nID = id; }
    int getSocketID() const { return m_nSocketID; }
    void setSocketID(int socket) { m_nSocketID = socket; }
    // Serial of the app's connection: events go to the socket only while it
    // still holds that connection (a closed connection's number is reused).
    uint32_t getConnectionSerial() const { return m_nConnectionSerial; }
    void setConnectionSerial(uint32_t serial) { m_nConnectionSerial = serial; }
    int getInteractionType() const { return m_nInteractionType; }
    void setInteractionType(int type) { m_nInteractionType = type; }

    // NULL when the app has no name. The text belongs to the app.
    const char* getName() const { return m_pName; }
    // Frees the old name and keeps a heap copy of name; NULL leaves no name.
    void setName(const char* name);

    bool getReceiveFileCallBack() const { return m_fReceiveFileCallBack; }
    void setReceiveFileCallBack(bool on) { m_fReceiveFileCallBack = on; }
    bool getReceiveDataCallBack() const { return m_fReceiveDataCallBack; }
    void setReceiveDataCallBack(bool on) { m_fReceiveDataCallBack = on; }
    bool getDeviceChangeCallBack() const { return m_fDeviceChangeCallBack; }
    void setDeviceChangeCallBack(bool on) { m_fDeviceChangeCallBack = on; }
    bool getAppChangeCallBack() const { return m_fAppChangeCallBack; }
    void setAppChangeCallBack(bool on) { m_fAppChangeCallBack = on; }

    // {low byte of the id, remote id 0, version 3, the app's type}.
    VESK::Common::APPInfo getAppInfo() const;

    // The assigner has no lock of its own: these run only on the action
    // handler's request thread, and on the stopping thread once that is joined.

    // Takes the lowest free id 1..15 of type; -1 when all 15 are taken.
    static int assignID(int type);
    // Releases id of type: 1 done; 0 for an id outside 1..15, a type that never
    // had an id, or an id that is not taken (the last two logged).
    static int unassignID(int type, int id);
    // Releases every id of every type.
    static void clearID();
    static int getMaxID(int type);

private:
    int m_nID = 0;
    int m_nSocketID = -1;
    uint32_t m_nConnectionSerial = 0;  // 0: no connection
    int m_nInteractionType = 0;
    char* m_pName = nullptr;
    bool m_fReceiveFileCallBack = false;
    bool m_fReceiveDataCallBack = false;
    bool m_fDeviceChangeCallBack = false;
    bool m_fAppChangeCallBack = false;

    // Per interaction type, one flag per id 1..15 (non-zero = taken).
    static std::map<int, std::array<int, kMaxID>> s_vAssigner;
};

}  // namespace Server
}  // namespace VESK
