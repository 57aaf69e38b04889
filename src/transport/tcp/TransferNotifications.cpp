// Start, progress, completion, cancel and error notifications of TCP
// content transfers, handed to the file-transfer callback (type 4).
#include "transport/tcp/NetworkUnicast.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/ZULogger.h"
#include "transport/base/ContentPacket.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/base/FileUtils.h"
#include "transport/base/TransferProgressStep.h"

namespace zU {
namespace Common {

using VESK::Common::Content;
using VESK::Common::zUContentType;

namespace {

// A type counts as a file as soon as this bit is set, whatever other bits come with it.
constexpr uint32_t kFileBit = VESK::Common::ZU_FILETYPE;
constexpr uint32_t kDataBit = VESK::Common::ZU_DATATYPE;
// Compared as a whole mask, never with a plain non-zero test: it includes the file bit, so such a
// test would also match ordinary files.
constexpr uint32_t kDataFileType = VESK::Common::ZU_DATAFILETYPE;

// Carries over only placement and user data. Name, type and size are set by the constructor or
// setData, and the custom string by callCallBack.
void copyDescription(Content* content, const content_packet_s* packet) {
    content->setX(packet->x);
    content->setY(packet->y);
    content->setWidth(packet->width);
    content->setHeight(packet->height);
    content->setRotation(packet->rotation);
    content->setUserData(packet->userData);
}

// In-memory data that travelled as a temporary file: one length byte, the
// data's name, then the data. The file is deleted once opened.
Content* readDataFile(const std::string& path, const content_packet_s* packet) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        ZULOGW("Cannot open %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    // Stays null until all checks have passed. From here on every branch falls through to the
    // close and the delete at the end, so a malformed file is removed too.
    Content* content = nullptr;
    unsigned char n = 0;
    // The size comes from the peer: memory is taken only for bytes that the
    // file really holds.
    struct stat st;
    // A negative st_size is ruled out before the cast, which would turn it into a huge unsigned
    // value that any claimed size would pass.
    if (fstat(fileno(fp), &st) != 0 || st.st_size < 0 ||
        packet->size > static_cast<unsigned long long>(st.st_size)) {
        ZULOGW("Data file %s is shorter than its size %llu", path.c_str(),
               static_cast<unsigned long long>(packet->size));
    } else if (fread(&n, 1, 1, fp) != 1 || n == 0) {
        // Reached for an empty file as well as for a zero length byte; n starts at 0, so the log
        // has a defined value in both cases.
        ZULOGE("contentname_length=%d, should be checked!", n);
    } else if (packet->size < 1ULL + n || packet->size - 1 - n > SIZE_MAX) {
        ZULOGW("Data file %s: size %llu cannot hold a %d-byte name", path.c_str(),
               static_cast<unsigned long long>(packet->size), n);
    } else {
        // The length is one byte, so at most 255 characters arrive. No NUL is stored, because the
        // string is built from pointer and length.
        char name[256];
        // Cannot wrap, since sizes below 1 + n were turned away above. A size of 10 with n = 3
        // leaves 6 data bytes; a size of 3 with n = 3 never gets here.
        size_t dataLen = static_cast<size_t>(packet->size - 1 - n);
        // nothrow turns a failed allocation into the null tested next, so the file is still closed
        // and deleted.
        char* data = new (std::nothrow) char[dataLen > 0 ? dataLen : 1];
        if (data == nullptr) {
            ZULOGW("Cannot allocate %zu bytes for %s", dataLen, path.c_str());
        } else if (fread(name, 1, n, fp) != n || fread(data, 1, dataLen, fp) != dataLen) {
            ZULOGW("Data file %s is shorter than its size %llu", path.c_str(),
                   static_cast<unsigned long long>(packet->size));
        } else {
            content = new Content(std::string(name, n), VESK::Common::ZU_DATATYPE, 0);
            if (content->setData(data, dataLen) != 0) {
                delete content;
                content = nullptr;
            }
        }
        delete[] data;
    }
    fclose(fp);
    deleteFile(path);
    return content;
}

}  // namespace

// Builds what a completed receive hands over, or null on failure; the caller owns the result. The
// data-file test must come first, because such a type also has the file bit and would otherwise be
// taken for an ordinary file whose name is the temporary path.
Content* NetworkUnicast::makeContent(std::string name, content_packet_s* contentPacket, int off, char* buf) {
    if (contentPacket == nullptr) return nullptr;
    uint32_t type = contentPacket->type;
    Content* content = nullptr;
    if ((type & kDataFileType) == kDataFileType) {
        content = readDataFile(name, contentPacket);
    } else if ((type & kFileBit) != 0) {
        content = new Content(name, static_cast<zUContentType>(type));
    } else {
        // Starts with size 0 and lets setData supply bytes and size. A packet of size 0 needs no
        // buffer and gives a content without data.
        content = new Content(name, static_cast<zUContentType>(type), 0);
        if (contentPacket->size != 0) {
            if (buf == nullptr || off < 0 ||
                content->setData(buf + off, contentPacket->size) != 0) {
                delete content;
                content = nullptr;
            }
        }
    }
    if (content != nullptr) copyDescription(content, contentPacket);
    return content;
}

// Returns 1 when a record went to the callback, else 0. packetOrder selects the record: 0 is the
// start, two special values mean last and cancel, and other values are progress. The steps run in
// order: filter by frequency, look up the callback, build the record, then deliver or discard it.
int NetworkUnicast::callCallBack(long packetOrder, int off, char* buf, sockaddr_in peer, ZUInteractionType type,
                                 int nError, bool fSend, std::string strContentName, content_packet_s* contentPacket,
                                 std::string customString, int nMaxPacket, const APPInfo* app) {
    if (contentPacket == nullptr) {
        ZULOGW("contentPacket == NULL");
        return 0;
    }
    uint32_t contentType = contentPacket->type;
    if ((contentType & kFileBit) == 0) ZULOGW("Non file type:%x!", contentType);

    // Content bytes per packet, used to turn a packet order into a byte position. With nMaxPacket
    // 1400 and off 100 this is 1300 when receiving and 1289 when sending.
    long per = static_cast<long>(nMaxPacket) - off - (fSend ? 11 : 0);
    if (per < 0) per = 0;
    // Start, last and cancel bypass the frequency filter; only progress in between is thinned out.
    bool reported = packetOrder == 0 || packetOrder == ZU_LASTPACKET || packetOrder == ZU_CANCELPACKET;
    if (!reported) {
        int freq = isValidInteractionType(type) ? getFileInfoFreq(type) : TransferProgressStep::ZU_DEFAULT_FILE_INFO_FREQ;
        reported = TransferProgressStep::make(contentPacket->size, per, freq).reportsOrder(packetOrder);
    }
    if (!reported) return 0;

    InteractionCallBack record;
    // A failed lookup is folded into a null callback, so the later steps have one condition to
    // test.
    if (getInteractionCallBack(ZU_INTERACTION_FILETRANSFER, &record) != 1) record.callBack = nullptr;
    // Types with the data bit report nothing but their last packet: no start, progress or cancel.
    if ((contentType & kDataBit) != 0 && packetOrder != ZU_LASTPACKET) {
        ZULOGW("Callback is not called, contentPacket->type=%x, pCallBack=%p", contentType,
               reinterpret_cast<void*>(record.callBack));
        return 0;
    }

    // The record gets a buffer of its own: the caller's packet may be
    // shorter than a record, and stays as it was.
    char out[FileTransferMessage::kMaxRecordSize];
    sockaddr_in own = FileTransferMessage::senderOwnAddress(m_nPort);
    // Points at own rather than copying it, so the sender's last-packet branch can reassign own
    // and the record picks up the new address.
    const sockaddr_in* ownAddress = fSend ? &own : nullptr;
    FileTransferTrailer trailerValue = FileTransferTrailer::fromContentPacket(*contentPacket);
    const FileTransferTrailer* trailer = contentPacket->count != 0 ? &trailerValue : nullptr;
    Content* content = nullptr;
    size_t len = 0;
    if (packetOrder == 0) {
        if ((contentType & kFileBit) == 0) return 0;
        // The size comes from the packet and is not measured.
        content = new Content(strContentName, static_cast<zUContentType>(contentType), contentPacket->size);
        copyDescription(content, contentPacket);
        content->setCustomString(customString);
        len = FileTransferMessage::writeContentRecord(out, sizeof out, FileTransferMessage::ZU_FTMSG_START, content,
                                                      ownAddress, peer, trailer);
    } else if (packetOrder == ZU_LASTPACKET && !fSend) {
        content = makeContent(strContentName, contentPacket, off, buf);
        if (content != nullptr) {
            content->setCustomString(customString);
            ZULOGD("MakeContent created");
            len = FileTransferMessage::writeContentRecord(out, sizeof out, FileTransferMessage::ZU_FTMSG_COMPLETE,
                                                          content, ownAddress, peer, trailer);
        } else {
            ZULOGW("Cannot MakeContent!");
            // The error code is added to the progress type, so the receiver of the record sees the
            // failure in the type; both byte counts are 0.
            len = FileTransferMessage::writeProgressRecord(
                out, sizeof out, FileTransferMessage::ZU_FTMSG_PROGRESS + static_cast<uint32_t>(nError),
                strContentName, 0, 0, ownAddress, peer, trailer);
        }
    } else if (packetOrder == ZU_LASTPACKET) {
        ZULOGD("Sending last packet");
        own = FileTransferMessage::senderOwnAddress(m_nPort, true);
        // Current and total are both the full size, so progress ends at exactly 100 percent
        // whatever the packet rounding.
        len = FileTransferMessage::writeProgressRecord(out, sizeof out, FileTransferMessage::ZU_FTMSG_PROGRESS,
                                                       strContentName, contentPacket->size, contentPacket->size,
                                                       ownAddress, peer, trailer);
    } else if (packetOrder == ZU_CANCELPACKET) {
        uint32_t packetType = FileTransferMessage::ZU_FTMSG_PROGRESS + static_cast<uint32_t>(nError);
        ZULOGD("packetOrder==ZU_CANCELPACKET, nError=%d, final packetType=%x", nError, packetType);
        len = FileTransferMessage::writeProgressRecord(out, sizeof out, packetType, strContentName, ~0ULL, 0,
                                                       ownAddress, peer, trailer);
    } else {
        // Widened before multiplying: order 3000000 with 1300 bytes each is 3900000000, too much
        // for a 32-bit long.
        uint64_t current = static_cast<uint64_t>(packetOrder) * static_cast<uint64_t>(per);
        len = FileTransferMessage::writeProgressRecord(out, sizeof out, FileTransferMessage::ZU_FTMSG_PROGRESS,
                                                       strContentName, current, contentPacket->size, ownAddress,
                                                       peer, trailer);
    }
    // A record that is not delivered takes its content with it. It is still
    // built without a callback, so a received temporary data file is
    // consumed either way.
    if (len == 0 || record.callBack == nullptr) {
        if (record.callBack == nullptr)
            ZULOGW("Callback is not called, contentPacket->type=%x, pCallBack=%p", contentType,
                   reinterpret_cast<void*>(record.callBack));
        // Null for progress, cancel and error records, where the delete does nothing.
        delete content;
        return 0;
    }
    // From here the content belongs to the callback.
    record.callBack(out, static_cast<int>(len), record.classPointer, const_cast<APPInfo*>(app));
    return 1;
}

}  // namespace Common
}  // namespace zU
