// data_transfer_event: a value record that owns its APPInfo copy.
#include "transport/base/CallBacks.h"

#include <new>

using VESK::Common::APPInfo;

namespace {

// With nothrow, a failed allocation of the object yields null instead of std::bad_alloc, so a null
// appInfo can mean lack of memory as well as no app given.
APPInfo* copyAppInfo(const APPInfo* app) {
    return app == nullptr ? nullptr : new (std::nothrow) APPInfo(*app);
}

}  // namespace

data_transfer_event::data_transfer_event() : id(-1), nEventType(0), appInfo(nullptr) {}

data_transfer_event::data_transfer_event(long eventId, const std::string& peerIp,
                                         uint32_t eventType, const APPInfo* app)
    : id(eventId), ip(peerIp), nEventType(eventType), appInfo(copyAppInfo(app)) {}

// The APPInfo is duplicated, not shared; otherwise the destructors of both records would delete
// the same object.
data_transfer_event::data_transfer_event(const data_transfer_event& other)
    : id(other.id), ip(other.ip), nEventType(other.nEventType), appInfo(copyAppInfo(other.appInfo)) {}

data_transfer_event& data_transfer_event::operator=(const data_transfer_event& other) {
    if (this != &other) {
        // Copied before the old one is freed, so an exception while copying the APPInfo leaves
        // this record unchanged.
        APPInfo* copy = copyAppInfo(other.appInfo);
        delete appInfo;
        appInfo = copy;
        id = other.id;
        ip = other.ip;
        nEventType = other.nEventType;
    }
    return *this;
}

data_transfer_event::~data_transfer_event() { delete appInfo; }
