// Feeds any body to FromBuffer of every message class of the local protocol,
// requests first, as the request server does with each frame. After reading,
// a message must describe a body no larger than what it read (or its fixed
// part, when it refused the body), write exactly that many bytes, and read its
// own output back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "server/protocol/Messages.h"

using namespace VESK;

namespace {

using MessagePtr = std::unique_ptr<ReqResBase>;
using Factory = MessagePtr (*)();

template <typename T>
MessagePtr make() {
    return MessagePtr(new T());
}

const Factory kFactories[] = {
    // requests
    make<RegisterReq>, make<UnregisterReq>, make<FileTransferCtrlReq>, make<SendFileReq>,
    make<SetReceiveOptionReq>, make<BroadcastReq>, make<GetLocalNetworkDeviceReq>, make<SearchAppReq>,
    make<SendDataReq>, make<SendUDPDataReq>, make<RefreshAppReq>, make<SendUDPHugeDataReq>,
    make<AsynSendDataReq>,
    // responses and events, as a client of the protocol reads them
    make<UnregisterRes>, make<SetReceiveOptionRes>, make<BroadcastRes>, make<SendDataRes>, make<SendUDPDataRes>,
    make<RefreshAppRes>, make<SendUDPHugeDataRes>, make<RegisterRes>, make<FileTransferCtrlRes>, make<SendFileRes>,
    make<SendFileStatusRes>, make<ReceiveFileRes>, make<ReceiveDataRes>, make<GetLocalNetworkDeviceRes>,
    make<SearchAppRes>, make<InterAppChangeRes>, make<SendUDPDataStatusRes>, make<SendTCPDataStatusRes>,
};

std::vector<uint8_t> encodeAll(const ReqResBase& m) {
    const unsigned int size = m.GetSize();
    if (m.GetBuffer(nullptr) != size) abort();
    std::vector<uint8_t> out(size);
    if (m.GetBuffer(out.data()) != size) abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copy into a buffer of exactly the input's size, so that a read past the
    // body is a sanitizer error also where the engine's buffer is larger.
    std::unique_ptr<uint8_t[]> body(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) memcpy(body.get(), data, size);

    for (Factory f : kFactories) {
        MessagePtr m = f();
        const unsigned int fixed = m->GetSize();
        m->FromBuffer(body.get(), static_cast<unsigned int>(size));
        const std::vector<uint8_t> once = encodeAll(*m);
        if (once.size() > fixed && once.size() > size) abort();  // more than the body held

        MessagePtr back = f();
        back->FromBuffer(once.data(), static_cast<unsigned int>(once.size()));
        if (encodeAll(*back) != once) abort();  // its own body must read back unchanged
    }

    // The request server's path: the class chosen by the body's action id.
    if (size >= 4) {
        const int32_t action = static_cast<int32_t>(static_cast<uint32_t>(body[0]) | (static_cast<uint32_t>(body[1]) << 8) |
                                                    (static_cast<uint32_t>(body[2]) << 16) |
                                                    (static_cast<uint32_t>(body[3]) << 24));
        MessagePtr req(createRequest(action));
        if (req != nullptr) {
            req->FromBuffer(body.get(), static_cast<unsigned int>(size));
            encodeAll(*req);
        }
    }
    return 0;
}
