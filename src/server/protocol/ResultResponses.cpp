// Codec of the result responses.
#include "server/protocol/ResultResponses.h"

#include "common/ByteCodec.h"

namespace VESK {

namespace {

// The result-only body: action id, result.
unsigned int writeResult(const char* className, int32_t action, int32_t result, void* buf) {
    if (buf == nullptr) return reportSizeOnly(className, 8);
    // The writer is limited to 8 bytes whatever buf really holds, so the caller must provide at
    // least that many.
    ByteWriter w(buf, 8);
    w.putI32Le(action);
    w.putI32Le(result);
    return static_cast<unsigned int>(w.size());
}

void readResult(const char* className, int32_t& action, int32_t& result, const void* buf, unsigned int size) {
    // Only a minimum is required: a 12-byte body is accepted, its first 8 bytes are read and the
    // rest is ignored.
    if (!acceptBody(className, buf, size, 8)) return;
    ByteReader r(buf, size);
    int32_t a = 0;
    int32_t v = 0;
    r.getI32Le(a);
    r.getI32Le(v);
    // The caller's fields are references into the message, so they are assigned only after both
    // reads succeeded. A refused body therefore never leaves a new action id beside an old result.
    if (!r.ok()) return;
    action = a;
    result = v;
}

// The 12-byte body: action id, a u32 or i32 id, result.
unsigned int writeIdResult(const char* className, int32_t action, uint32_t id, int32_t result, void* buf) {
    if (buf == nullptr) return reportSizeOnly(className, 12);
    ByteWriter w(buf, 12);
    w.putI32Le(action);
    // The id sits between action and result, at offset 4, which moves the result to offset 8.
    w.putU32Le(id);
    w.putI32Le(result);
    return static_cast<unsigned int>(w.size());
}

void readIdResult(const char* className, int32_t& action, uint32_t& id, int32_t& result, const void* buf,
                  unsigned int size) {
    // As in readResult, longer bodies pass and nothing is assigned until all three values have
    // been read.
    if (!acceptBody(className, buf, size, 12)) return;
    ByteReader r(buf, size);
    int32_t a = 0;
    uint32_t i = 0;
    int32_t v = 0;
    r.getI32Le(a);
    r.getU32Le(i);
    r.getI32Le(v);
    if (!r.ok()) return;
    action = a;
    id = i;
    result = v;
}

}  // namespace

// Defines the constructor and the three codec methods of one result-only class. The class must
// declare kClassName, kFixedSize and nResult, and its kFixedSize has to be 8, since writeResult
// and readResult work with that number. Action is only the starting id: FromBuffer replaces it
// with the one in the body.
#define VESK_RESULT_RESPONSE_CODEC(Name, Action)                                                     \
    Name::Name(int32_t result) : ReqResBase(Action), nResult(result) {}                              \
    unsigned int Name::GetSize() const { return kFixedSize; }                                        \
    unsigned int Name::GetBuffer(void* buf) const { return writeResult(kClassName, nActionID, nResult, buf); } \
    void Name::FromBuffer(const void* buf, unsigned int size) {                                      \
        readResult(kClassName, nActionID, nResult, buf, size);                                       \
    }

// Each expansion ends with a function body, so the lines take no semicolon. A response that
// carries more than action and result cannot be listed here and needs its own methods, like the
// three classes below.
VESK_RESULT_RESPONSE_CODEC(UnregisterRes, ACT_UNREGISTER)
VESK_RESULT_RESPONSE_CODEC(SetReceiveOptionRes, ACT_SET_RECEIVE_OPTION)
VESK_RESULT_RESPONSE_CODEC(BroadcastRes, ACT_BROADCAST)
VESK_RESULT_RESPONSE_CODEC(SendDataRes, ACT_SEND_DATA)
VESK_RESULT_RESPONSE_CODEC(SendUDPDataRes, ACT_SEND_UDP_DATA)
VESK_RESULT_RESPONSE_CODEC(RefreshAppRes, ACT_REFRESH_APP)
VESK_RESULT_RESPONSE_CODEC(SendUDPHugeDataRes, ACT_SEND_UDP_HUGE_DATA)

#undef VESK_RESULT_RESPONSE_CODEC

// ---- RegisterRes

RegisterRes::RegisterRes() : ReqResBase(ACT_REGISTER), nAppID(1026), nResult(RESULT_SUCCESS) {}

// This size has to stay equal to the 12 bytes that writeIdResult writes, because callers allocate
// by it.
unsigned int RegisterRes::GetSize() const { return kFixedSize; }

unsigned int RegisterRes::GetBuffer(void* buf) const {
    // The signed app id travels through the shared u32 field with its bits unchanged, so -1 is
    // written as 0xFFFFFFFF.
    return writeIdResult(kClassName, nActionID, static_cast<uint32_t>(nAppID), nResult, buf);
}

void RegisterRes::FromBuffer(const void* buf, unsigned int size) {
    // The local starts with the current app id because readIdResult leaves it alone when it
    // refuses a body. The assignment after the call then puts the old value back instead of an
    // arbitrary one.
    uint32_t id = static_cast<uint32_t>(nAppID);
    readIdResult(kClassName, nActionID, id, nResult, buf, size);
    nAppID = static_cast<int32_t>(id);
}

// ---- FileTransferCtrlRes

FileTransferCtrlRes::FileTransferCtrlRes(int32_t actionID)
    : ReqResBase(actionID), nTransferID(0xFFFFFFFFu), nResult(RESULT_SUCCESS) {}

unsigned int FileTransferCtrlRes::GetSize() const { return kFixedSize; }

unsigned int FileTransferCtrlRes::GetBuffer(void* buf) const {
    return writeIdResult(kClassName, nActionID, nTransferID, nResult, buf);
}

void FileTransferCtrlRes::FromBuffer(const void* buf, unsigned int size) {
    // The transfer id is already a u32, so it is passed by reference directly, without the detour
    // that RegisterRes takes. The action id given to the constructor is replaced by the body's.
    readIdResult(kClassName, nActionID, nTransferID, nResult, buf, size);
}

// ---- SendFileRes

SendFileRes::SendFileRes(int32_t actionID) : ReqResBase(actionID), nTransferID(0), nResult(RESULT_SUCCESS) {}

unsigned int SendFileRes::GetSize() const { return kFixedSize; }

unsigned int SendFileRes::GetBuffer(void* buf) const {
    return writeIdResult(kClassName, nActionID, nTransferID, nResult, buf);
}

void SendFileRes::FromBuffer(const void* buf, unsigned int size) {
    // Nothing is returned about a refusal: a fresh object then still holds transfer id 0 and
    // RESULT_SUCCESS.
    readIdResult(kClassName, nActionID, nTransferID, nResult, buf, size);
}

}  // namespace VESK
