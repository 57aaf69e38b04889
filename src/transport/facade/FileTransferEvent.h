// file_transfer_event: what the file-transfer front end tells a local app
// about a content transfer, passed by value to its callbacks.
//
// The record starts with the shared 40-byte event front
// (FileTransferEventHeader: three u64 sizes, then id, file index, file count
// and event code as u32), which the action server copies unchanged into its
// file events; the name, the peer address, a description of the content and
// a copy of the transfer's APPInfo follow. A copy owns its own description
// and APPInfo, never the content's data.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/APPInfo.h"
#include "common/Content.h"
#include "transport/base/FileTransferEventHeader.h"

struct file_transfer_event : zU::Common::FileTransferEventHeader {
    // The content's name (a receiver's: the path of the file written).
    std::string name;
    // Dotted IPv4 address of the peer.
    std::string ip;
    // Owned description (no data) of the content: with the start and the
    // completion of a reception only, else NULL.
    VESK::Common::Content* content;
    // Owned copy of the transfer's APPInfo, or NULL.
    VESK::Common::APPInfo* appInfo;

    // Zero numbers, empty texts, no content, no APPInfo.
    file_transfer_event();
    // Copies the numbers and texts, a new APPInfo copy and a new description
    // of the source's content (name, type, size, geometry, custom string,
    // user value). Running out of memory there is fatal ("Out of memory!").
    file_transfer_event(const file_transfer_event& other);
    // Frees the target's content and APPInfo first; self-assignment changes nothing.
    file_transfer_event& operator=(const file_transfer_event& other);
    // Takes over the source's content and APPInfo; the source keeps none.
    file_transfer_event(file_transfer_event&& other) noexcept;
    file_transfer_event& operator=(file_transfer_event&& other) noexcept;
    // Deletes the content and the APPInfo.
    ~file_transfer_event();

    // The 40-byte front, as the action server encodes it.
    const zU::Common::FileTransferEventHeader& front() const { return *this; }
};

// The front is the shared header, laid out without holes, first.
static_assert(std::is_base_of<zU::Common::FileTransferEventHeader, file_transfer_event>::value &&
                  sizeof(zU::Common::FileTransferEventHeader) == zU::Common::FileTransferEventHeader::kWireSize,
              "a file-transfer event starts with the 40-byte event front");

namespace zU {
namespace Common {

// Event codes: nEventType = side | kind (| error number for ZU_FT_ERROR).
constexpr uint32_t ZU_FT_RECEIVE = 0x10000000;  // an event of a reception
constexpr uint32_t ZU_FT_SEND = 0x20000000;     // an event of a send request
constexpr uint32_t ZU_FT_START = 0x1000;        // a content starts
constexpr uint32_t ZU_FT_DONE = 0x2000;         // a content is complete (current = total)
constexpr uint32_t ZU_FT_PROGRESS = 0x4000;     // progress
constexpr uint32_t ZU_FT_END = 0x8000;          // ended without success, no error number (cancel)
constexpr uint32_t ZU_FT_ERROR = 0x10000;       // ended with the error number in the low bits

// A file-transfer callback: the event is a copy that the caller destroys
// after the call. Called on the front end's event thread only.
typedef void (*FileTransferEventCallBackFn)(file_transfer_event event, void* userData);

}  // namespace Common
}  // namespace zU
