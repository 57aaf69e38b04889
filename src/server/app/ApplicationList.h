// The registered local apps, in order of registration. The list owns copies
// of the apps it holds. Its mutex is the middle one of the action handler's
// lock order: the peer list's lock before this one before the update queue's.
// Pointers handed out stay valid until the app is removed, which only the
// request thread does (and the handler when it stops).
#pragma once

#include <pthread.h>

#include <list>

#include "server/app/Application.h"

namespace VESK {
namespace Server {

class CApplicationList {
public:
    CApplicationList();
    virtual ~CApplicationList();
    CApplicationList(const CApplicationList&) = delete;
    CApplicationList& operator=(const CApplicationList&) = delete;

    // The list's lock, for callers that walk it with getAppCount / getApp /
    // getAppByID. 1 done, 0 on failure (logged). Any thread.
    int lock() const;
    int unlock() const;

    // Appends a heap copy of app under the lock; returns the unlock result (1).
    int add(const CApplication& app);
    // Under the lock, removes and deletes the entry holding exactly app; a
    // pointer not in the list is logged and left alone. Returns the unlock result.
    int remove(const CApplication* app);

    // Under the lock, the first app on that socket, or NULL. The pointer is
    // used after the lock is released: only the request thread may call this.
    CApplication* getAppBySocketID_lock(int socket);
    // Under the lock, the number of apps of type.
    int getAppCountByType(int type);

    // Without locking: the caller holds lock().
    int getAppCount() const;
    // The app at index (from 0; 0 or less gives the first), NULL past the end
    // or when the list is empty.
    CApplication* getApp(int index);
    const CApplication* getApp(int index) const;
    // The first app of type with id, NULL when none (debug line).
    CApplication* getAppByID(int type, int id);
    const CApplication* getAppByID(int type, int id) const;

private:
    std::list<CApplication*> m_listApps;  // guarded by m_mutex
    mutable pthread_mutex_t m_mutex;
};

}  // namespace Server
}  // namespace VESK
