// The discovery text that servers exchange to find each other's apps:
//
//   <message type> "|" <sender's MAC text> "|" <info> NUL
//
// carried as the whole payload of a "zUSin" message (a datagram to everybody
// or a TCP message to one peer), so the payload is the text's length + 1.
// The info may itself hold "|": only the first two separators split.
//
// A received payload is read only within its length: a text that carries no
// NUL ends where the payload ends, never past it.
#pragma once

#include <cstddef>
#include <string>

namespace VESK {
namespace Server {

// The five message types.
extern const char* const VESK_MSG_JOIN;       // "VESK:join": a local app announces itself
extern const char* const VESK_MSG_ACCEPT;     // "VESK:accept": an app answers or re-confirms itself to one peer
extern const char* const VESK_MSG_ALIVE;      // "VESK:alive": the server probes a peer app
extern const char* const VESK_MSG_NEWMEMBER;  // "VESK:newmember": an app just learnt of, told to everybody
extern const char* const VESK_MSG_BYEBYE;     // "VESK:byebye": a local app leaves

// The separator between the text's fields.
constexpr char VESK_MSG_SEPARATOR = '|';

// Appends msgType, "|", mac, "|" and info to out (callers pass an empty
// string). 1; 0 (warning, out untouched) when an argument is NULL. Any thread.
int makeInteractionAppMessage(const char* mac, const char* msgType, const char* info, std::string& out);

// Splits a received payload of length bytes: the text is what comes before
// the first NUL, or the whole payload when it has none. msgType = the text
// before the first separator, mac = the text between the first and the
// second, info = everything after the second (further separators included).
// Empty fields are accepted. 1; 0 when text is NULL or holds fewer than two
// separators (msgType is set already when it held one). Any thread.
int parseInteractionAppMessage(const char* text, size_t length, std::string& msgType, std::string& info,
                               std::string& mac);

// The same for a NUL-terminated text held by the caller.
int parseInteractionAppMessage(const char* text, std::string& msgType, std::string& info, std::string& mac);

// The payload length of a built text: its length and the NUL.
inline int discoveryPayloadLength(const std::string& text) { return static_cast<int>(text.size()) + 1; }

}  // namespace Server
}  // namespace VESK
