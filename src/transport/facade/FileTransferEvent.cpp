// file_transfer_event: a value record that owns its content description and
// its APPInfo copy.
#include "transport/facade/FileTransferEvent.h"

#include <new>

#include "common/ZULogger.h"

using VESK::Common::APPInfo;
using VESK::Common::Content;

namespace {

APPInfo* copyAppInfo(const APPInfo* app) {
    if (app == nullptr) return nullptr;
    // The nothrow form reports exhaustion as NULL, which the next line turns into the fatal log
    // call instead of an exception.
    APPInfo* copy = new (std::nothrow) APPInfo(*app);
    if (copy == nullptr) ZULOGF("Out of memory!");
    return copy;
}

// getCopyContent is itself fatal when it runs out of memory.
Content* describe(Content* content) { return content == nullptr ? nullptr : content->getCopyContent(); }

}  // namespace

file_transfer_event::file_transfer_event() : content(nullptr), appInfo(nullptr) {}

// Both helpers pass NULL through, so an event without content or APPInfo copies as one without
// them.
file_transfer_event::file_transfer_event(const file_transfer_event& other)
    : zU::Common::FileTransferEventHeader(other),
      name(other.name),
      ip(other.ip),
      content(describe(other.content)),
      appInfo(copyAppInfo(other.appInfo)) {}

file_transfer_event& file_transfer_event::operator=(const file_transfer_event& other) {
    // On self-assignment the deletes below would free the very objects that are copied afterwards.
    if (this == &other) return *this;
    delete content;
    // Cleared at once because the string assignments below can throw; the destructor would
    // otherwise delete the old content again.
    content = nullptr;
    delete appInfo;
    appInfo = nullptr;
    zU::Common::FileTransferEventHeader::operator=(other);
    name = other.name;
    ip = other.ip;
    content = describe(other.content);
    appInfo = copyAppInfo(other.appInfo);
    return *this;
}

file_transfer_event::file_transfer_event(file_transfer_event&& other) noexcept
    : zU::Common::FileTransferEventHeader(other),
      name(std::move(other.name)),
      ip(std::move(other.ip)),
      content(other.content),
      appInfo(other.appInfo) {
    // Ownership has moved; with the pointers left set, both destructors would delete the same
    // objects.
    other.content = nullptr;
    other.appInfo = nullptr;
}

file_transfer_event& file_transfer_event::operator=(file_transfer_event&& other) noexcept {
    if (this == &other) return *this;
    // The old pointers need no clearing here, since nothing before their replacement throws.
    delete content;
    delete appInfo;
    zU::Common::FileTransferEventHeader::operator=(other);
    name = std::move(other.name);
    ip = std::move(other.ip);
    content = other.content;
    appInfo = other.appInfo;
    other.content = nullptr;
    other.appInfo = nullptr;
    return *this;
}

file_transfer_event::~file_transfer_event() {
    // Deleting NULL does nothing, so a moved-from event needs no check.
    delete content;
    delete appInfo;
}
