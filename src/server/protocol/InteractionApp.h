// The 304-byte record of one application as messages and the peer list carry
// it. Its texts are fixed-width fields that always end in a NUL: copies and
// decoded bodies cut them to width - 1 characters.
//
//   offset size field             meaning
//        0  260 szName            app name
//      260    4 nAppID            i32 the app's id on its own device (1 to 15)
//      264    4 nInteractionType  i32 interaction type (0 to 254)
//      268   16 szIP              dotted IPv4 address of the app's device
//      284   18 szMac             MAC text of that device ("aa-bb-cc-dd-ee-ff")
//      302    1 fLocalDevice      u8, 1 when the app runs on this device
//      303    1 pad               0
#pragma once

#include <cstdint>

namespace VESK {
class ByteReader;
class ByteWriter;
}  // namespace VESK

struct InteractionApp {
    static constexpr unsigned int kWireSize = 304;

    char szName[260];
    int32_t nAppID;
    int32_t nInteractionType;
    char szIP[16];
    char szMac[18];
    uint8_t fLocalDevice;
    uint8_t pad;  // always 0

    // Empty name, ids 0, address "127.0.0.1", empty MAC, not local.
    InteractionApp();
    // Copies the numbers and the texts cut to 259, 15 and 17 characters.
    InteractionApp(const InteractionApp& other);
    InteractionApp& operator=(const InteractionApp& other);

    // Appends the 304 bytes of the layout above; false when they do not fit.
    bool encode(VESK::ByteWriter& w) const;
    // Reads 304 bytes into this record; false (record unchanged) when the
    // reader does not hold them. The pad byte is read as 0.
    bool decode(VESK::ByteReader& r);
};

static_assert(sizeof(InteractionApp) == InteractionApp::kWireSize, "InteractionApp is a 304-byte record");
