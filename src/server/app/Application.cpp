// Registered local app and the per-type app-id assigner.
#include "server/app/Application.h"

#include <cstdlib>
#include <cstring>

#include "common/ZULogger.h"

namespace VESK {
namespace Server {

// Keeps one app's identity, connection and event flags, and hands out app ids from static tables.
// The name is a heap string owned by its object, and copying goes through setName, so two objects
// never share a buffer. Each interaction type has one table, where slot n stands for id n + 1.
// assignID creates a type's table on first use, unassignID clears a slot, and clearID drops the
// tables. None of them touches an instance, so the caller must store the id with setID itself.
std::map<int, std::array<int, CApplication::kMaxID>> CApplication::s_vAssigner;

namespace {

// Returns null for null input and also when malloc fails. The caller owns the result and releases
// it with free, not delete.
char* copyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

}  // namespace

CApplication::CApplication() = default;

// The header's member initialisers have already set m_pName to null, which matters because setName
// frees the old pointer.
CApplication::CApplication(const CApplication& other) { *this = other; }

CApplication& CApplication::operator=(const CApplication& other) {
    if (this == &other) {
        return *this;
    }
    m_nID = other.m_nID;
    m_nInteractionType = other.m_nInteractionType;
    m_nSocketID = other.m_nSocketID;
    m_nConnectionSerial = other.m_nConnectionSerial;
    setName(other.m_pName);
    m_fReceiveFileCallBack = other.m_fReceiveFileCallBack;
    m_fReceiveDataCallBack = other.m_fReceiveDataCallBack;
    m_fDeviceChangeCallBack = other.m_fDeviceChangeCallBack;
    m_fAppChangeCallBack = other.m_fAppChangeCallBack;
    return *this;
}

CApplication::~CApplication() { free(m_pName); }

void CApplication::setName(const char* name) {
    // Copy first: name may be our own text.
    char* copy = copyText(name);
    free(m_pName);
    m_pName = copy;
}

VESK::Common::APPInfo CApplication::getAppInfo() const {
    VESK::Common::APPInfo info;
    // Keeps the low eight bits: 15 stays 15, while 259 (0x103) would become 3.
    info.localAppID = static_cast<uint8_t>(m_nID & 0xFF);
    info.remoteAppID = 0;
    info.version = 3;
    info.interactionType = m_nInteractionType;
    return info;
}

int CApplication::assignID(int type) {
    auto found = s_vAssigner.find(type);
    if (found == s_vAssigner.end()) {
        std::array<int, kMaxID> table{};
        table[0] = 1;
        s_vAssigner.emplace(type, table);
        return 1;
    }
    // With 1, 2 and 3 taken, releasing 2 clears slot 1, and the next call returns 2 rather than 4.
    for (int index = 0; index < kMaxID; ++index) {
        if (found->second[index] == 0) {
            found->second[index] = 1;
            return index + 1;
        }
    }
    return -1;
}

int CApplication::unassignID(int type, int id) {
    // Must come before id - 1 is used as an index: ids 1 and 15 map to slots 0 and 14.
    if (id < 1 || id > kMaxID) {
        return 0;
    }
    auto found = s_vAssigner.find(type);
    if (found == s_vAssigner.end()) {
        ZULOGW("Cannot find type:%d", type);
        return 0;
    }
    if (found->second[id - 1] == 0) {
        ZULOGW("App %d of type %d does not exist!", id, type);
        return 0;
    }
    found->second[id - 1] = 0;
    return 1;
}

void CApplication::clearID() {
    for (const auto& entry : s_vAssigner) {
        ZULOGD("Clearing AssignMap: type=%d", entry.first);
    }
    // Ids that apps still hold count as free from here on.
    s_vAssigner.clear();
}

int CApplication::getMaxID(int /*type*/) { return kMaxID; }

}  // namespace Server
}  // namespace VESK
