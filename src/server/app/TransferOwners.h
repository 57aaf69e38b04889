// Which local app each file transfer belongs to: the app that started a
// send, the app that a reception is addressed to. Transfer control asks it
// so that an app pauses, resumes or cancels only its own transfers. Sends
// and receptions are kept apart (their ids come from different counters).
// A transfer is forgotten when it ends or when its app unregisters.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

struct file_transfer_event;

namespace VESK {
namespace Server {

class TransferOwners {
public:
    // Notes a send or reception id for the app (type, app id); a later note
    // of the same id replaces the owner. Id 0 (no transfer) is not noted.
    void add(bool send, unsigned long id, int type, int appID);
    // Whether the transfer is noted for exactly this app.
    bool owns(bool send, unsigned long id, int type, int appID) const;
    // Forgets every transfer of the app.
    void removeApp(int type, int appID);
    // A reception's event: its start notes the addressed app (the APPInfo's
    // remote id), its end forgets it. A send's event only forgets at its end.
    void onEvent(bool send, const file_transfer_event& ev);
    int size() const;

private:
    struct Owner {
        int type;
        int appID;
    };
    mutable std::mutex m_mutex;
    std::map<unsigned long, Owner> m_sends;       // guarded by m_mutex
    std::map<unsigned long, Owner> m_receptions;  // guarded by m_mutex
};

}  // namespace Server
}  // namespace VESK
