// Registered local apps: an owning list of copies under one mutex.
#include "server/app/ApplicationList.h"

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

// Stores heap copies of apps in a linked list guarded by one mutex. add, remove,
// getAppBySocketID_lock and getAppCountByType take the mutex themselves. getAppCount, getApp and
// getAppByID do not, so a walk must hold lock() from reading the count until it has finished with
// the entries. Adding or removing other apps does not move an entry, so a pointer from a look-up
// lasts until that app itself is deleted.
CApplicationList::CApplicationList() { OSAbstractLayer::osal_init_mutex(&m_mutex); }

CApplicationList::~CApplicationList() {
    if (pthread_mutex_lock(&m_mutex) != 0) {
        ZULOGW("Cannot lock applicationList!");
    }
    for (CApplication* app : m_listApps) {
        delete app;
    }
    m_listApps.clear();
    if (pthread_mutex_unlock(&m_mutex) != 0) {
        ZULOGW("Cannot unlock applicationList!");
    }
    // Comes last, because a mutex must be unlocked when it is destroyed.
    OSAbstractLayer::osal_destroy_mutex(&m_mutex);
}

int CApplicationList::lock() const {
    ZULOGD("before CApplicationList::lock()");
    // Called directly: the layer's lock call reports no failure.
    if (pthread_mutex_lock(&m_mutex) != 0) {
        ZULOGW("Cannot lock applicationList!");
        return 0;
    }
    ZULOGD("after CApplicationList::lock()");
    return 1;
}

int CApplicationList::unlock() const {
    if (pthread_mutex_unlock(&m_mutex) != 0) {
        ZULOGW("Cannot unlock applicationList!");
        return 0;
    }
    ZULOGD("after CApplicationList::unlock()");
    return 1;
}

int CApplicationList::add(const CApplication& app) {
    // Copied before locking, so allocating the app and its name does not hold up other threads.
    // Nothing checks for duplicates: adding the same app twice gives two entries.
    CApplication* copy = new CApplication(app);
    lock();
    m_listApps.push_back(copy);
    return unlock();
}

int CApplicationList::remove(const CApplication* app) {
    lock();
    for (auto it = m_listApps.begin(); it != m_listApps.end(); ++it) {
        // Compares addresses, not ids. The object once passed to add does not match, since the
        // list holds a copy of it; a pointer from a look-up does.
        if (*it == app) {
            // The list stores raw pointers, so erase alone would drop the node and leak the app.
            // Returning straight after erase keeps the loop from stepping an invalid iterator.
            delete *it;
            m_listApps.erase(it);
            return unlock();
        }
    }
    ZULOGW("Cannot find app:%d", app != nullptr ? app->getID() : -1);
    return unlock();
}

CApplication* CApplicationList::getAppBySocketID_lock(int socket) {
    CApplication* found = nullptr;
    lock();
    for (CApplication* app : m_listApps) {
        if (app->getSocketID() == socket) {
            found = app;
            break;
        }
    }
    unlock();
    return found;
}

int CApplicationList::getAppCountByType(int type) {
    int count = 0;
    lock();
    for (const CApplication* app : m_listApps) {
        if (app->getInteractionType() == type) {
            ++count;
        }
    }
    unlock();
    return count;
}

int CApplicationList::getAppCount() const { return static_cast<int>(m_listApps.size()); }

CApplication* CApplicationList::getApp(int index) {
    // The cast to const selects the const overload; without it this method would call itself
    // endlessly.
    return const_cast<CApplication*>(static_cast<const CApplicationList*>(this)->getApp(index));
}

const CApplication* CApplicationList::getApp(int index) const {
    if (m_listApps.empty() || index >= getAppCount()) {
        return nullptr;
    }
    auto it = m_listApps.begin();
    // Steps node by node, so index 2 takes two steps and a full walk by index costs quadratic
    // time.
    for (int at = 0; at < index; ++at) {
        ++it;
    }
    return *it;
}

CApplication* CApplicationList::getAppByID(int type, int id) {
    return const_cast<CApplication*>(static_cast<const CApplicationList*>(this)->getAppByID(type, id));
}

const CApplication* CApplicationList::getAppByID(int type, int id) const {
    for (const CApplication* app : m_listApps) {
        // Both must match, because ids are handed out per type and id 1 can exist under several
        // types.
        if (app->getInteractionType() == type && app->getID() == id) {
            return app;
        }
    }
    ZULOGD("Cannot find app%d of type:%d", id, type);
    return nullptr;
}

}  // namespace Server
}  // namespace VESK
