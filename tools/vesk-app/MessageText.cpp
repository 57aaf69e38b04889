// Text and JSON forms of the local protocol's responses and events.
#include "vesk-app/MessageText.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/ByteCodec.h"

#include "server/protocol/Messages.h"

namespace VESK {
namespace AppTool {

// Turns a parsed response or event into a Record, which can be printed as a text line or as a JSON
// object. describe picks the class by the message's action id and adds the fields in the order in
// which both forms print them; nested parts such as devices and peers are added with a JSON and a
// plain form side by side. The casts are unchecked, so the object's class must match its
// nActionID. Escaping is shared: the line form quotes doubtful values with this same JSON
// function.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {

// A text value is quoted (and escaped) in a line when it is empty or holds a
// blank, a quote, a backslash or a control character, so that every record
// stays on one line and reads back unambiguously.
bool needsQuotes(const std::string& value) {
    if (value.empty()) return true;
    for (unsigned char c : value) {
        // The first comparison covers the blank and all control characters below it; 0x7f is the
        // one control character outside that range. Bytes of multi-byte characters need no quotes.
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

// The kind is written bare and the other fields as key=value after a blank, for example "response
// action=register". Text values are quoted only where needed.
std::string Record::line() const {
    std::string out;
    for (const Field& f : m_fields) {
        if (f.key == "kind") {
            out += f.value;
            continue;
        }
        std::string value = f.value;
        if (!f.text) {
            // A field that is not text may have a separate plain form under the same key; without
            // one, as for a number, the stored value is printed. If a key has several plain forms
            // the last one wins.
            for (const auto& plain : m_plain) {
                if (plain.first == f.key) value = plain.second;
            }
        } else if (needsQuotes(value)) {
            value = jsonString(value);
        }
        out += " " + f.key + "=" + value;
    }
    return out;
}

// Values that are not text go out as they are, so whoever adds one must supply valid JSON: a
// number, true or false, an array or an object.
std::string Record::json() const {
    std::string out = "{";
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i > 0) out += ",";
        out += jsonString(m_fields[i].key) + ":" + (m_fields[i].text ? jsonString(m_fields[i].value) : m_fields[i].value);
    }
    return out + "}";
}

namespace {

// Any code without a case of its own reads as "refused"; the number itself stands next to it in
// the record.
std::string resultText(int32_t result) {
    switch (result) {
        case RESULT_SUCCESS: return "ok";
        case RESULT_SEND_TIMEOUT: return "no outcome within the time-out";
        case RESULT_SEND_FAILED: return "send failed";
        default: return "refused";
    }
}

void addResult(Record& r, int32_t result) {
    r.num("result", result);
    r.add("meaning", resultText(result));
}

std::string appJson(const InteractionApp& app) {
    Record r("app");
    r.num("app", app.nAppID).num("type", app.nInteractionType).add("name", app.szName).add("ip", app.szIP);
    r.add("mac", app.szMac).raw("local", app.fLocalDevice ? "true" : "false", app.fLocalDevice ? "yes" : "no");
    std::string json = r.json();
    // Cuts after the first comma: {"kind":"app","app":5,...} becomes {"app":5,...}. This relies on
    // the kind being the first field and holding no comma.
    return "{" + json.substr(json.find(',') + 1);  // without the kind
}

std::string appPlain(const InteractionApp& app) {
    // The name comes from a peer: escaped, so that it cannot break the line.
    return std::string("[app ") + std::to_string(app.nAppID) + " type " + std::to_string(app.nInteractionType) +
           " " + jsonString(app.szName) + " " + app.szIP + (app.fLocalDevice ? " local" : "") + "]";
}

// The codes are compared whole, not bit by bit, so a code with an additional bit is "unknown".
std::string dataEventText(uint32_t code) {
    switch (code) {
        case 0x30001000u: return "delivered";
        case 0x30002000u: return "could not be sent";
        case 0x30010000u: return "not confirmed";
        default: return "unknown";
    }
}

// How received data came: the kinds of the receive event.
const char* receivedVia(int32_t kind) {
    switch (kind) {
        case 0x1000: return "tcp";
        case 0x8000: return "datagram";
        case 0x8101: return "large-datagram";
        default: return "unknown";
    }
}

// Whether bytes are text that prints as it stands: well-formed UTF-8 without
// control characters other than tab, line feed and carriage return.
bool isText(const unsigned char* p, size_t n) {
    // Advances by whole characters, so i is always at the start of one. Empty input is text.
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are
        // continuation bytes, so neither is accepted as a start.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Comes before the continuation bytes are read: a three-byte character has extra 2 and
        // needs n - i of at least 3, so one cut off at the end is refused without reading past it.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xc0u) != 0x80u) return false;
            // Each continuation byte adds its low six bits: e2 82 ac gives 0x2, then 0x82, then
            // 0x20ac.
            cp = (cp << 6) | (p[i + k] & 0x3fu);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not text.
        const uint32_t least = extra == 1 ? 0x80u : extra == 2 ? 0x800u : 0x10000u;
        // e0 80 80 decodes to 0, below the 0x800 that three bytes must reach, and is refused; ed
        // a0 80 decodes to 0xd800, a surrogate, and is refused too.
        if (cp < least || (cp >= 0xd800u && cp <= 0xdfffu) || cp > 0x10ffffu) return false;
        i += extra + 1;
    }
    return true;
}

// Received data as "data" when it is text, else as "data_hex".
void addData(Record& r, const char* data, int32_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    // A null pointer or a length of zero or less counts as no bytes, which gives an empty "data"
    // field.
    const size_t n = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
    if (isText(p, n)) {
        r.add("data", std::string(data != nullptr ? data : "", n));
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the bytes ff 0a become "ff0a".
        hex += kDigits[p[i] >> 4];
        hex += kDigits[p[i] & 0x0f];
    }
    r.add("data_hex", hex);
}

const char* actionName(int32_t id) {
    switch (id) {
        case ACT_REGISTER: return "register";
        case ACT_UNREGISTER: return "unregister";
        case ACT_PAUSE: return "pause";
        case ACT_RESUME: return "resume";
        case ACT_CANCEL_RECEIVE: return "cancel-receive";
        case ACT_CANCEL_SEND: return "cancel-send";
        case ACT_SEND_FILE: return "send-file";
        case ACT_SEND_FILE_STATUS: return "send-file-status";
        case ACT_SET_RECEIVE_OPTION: return "set-receive-option";
        case ACT_BROADCAST: return "broadcast";
        case ACT_GET_LOCAL_NETWORK_DEVICE: return "devices";
        case ACT_SEND_DATA: return "send-data";
        case ACT_RECEIVE_FILE: return "receive-file";
        case ACT_RECEIVE_DATA: return "receive-data";
        case ACT_SEARCH_APP: return "search-app";
        case ACT_INTER_APP_CHANGE: return "app-change";
        case ACT_SEND_UDP_DATA: return "send-udp-data";
        case ACT_REFRESH_APP: return "refresh-app";
        case ACT_SEND_UDP_HUGE_DATA: return "send-udp-huge-data";
        case ACT_SEND_FILE_UDP: return "send-file-udp";
        case ACT_SEND_UDP_DATA_STATUS: return "send-udp-data-status";
        case ACT_SEND_TCP_DATA_STATUS: return "send-tcp-data-status";
        default: return "unknown";
    }
}

// Decides the kind of the record in describe: an id missing from this list is printed as a
// response.
bool isEvent(int32_t id) {
    return id == ACT_SEND_FILE_STATUS || id == ACT_RECEIVE_FILE || id == ACT_RECEIVE_DATA ||
           id == ACT_INTER_APP_CHANGE || id == ACT_SEND_UDP_DATA_STATUS || id == ACT_SEND_TCP_DATA_STATUS;
}

// Shared by the send-status and receive-file events, so both print the same keys in the same
// order; describe then adds the other side as "peer" or "from".
void addFileFields(Record& r, const FileEventFields& f) {
    r.add("event", fileEventText(f.nEventType)).num("code", f.nEventType).num("transfer", f.nTransferID);
    r.add("file", f.szFileName).num("index", f.fileIndex).num("count", f.fileCount);
    r.num("current", static_cast<long long>(f.currentSize)).num("size", static_cast<long long>(f.totalSize));
    r.num("total", static_cast<long long>(f.totalContentSize));
}

}  // namespace

// One bit gives the direction and another the phase: 0x20002000 is "send done" and 0x10010005 is
// "receive error 5". If both direction bits are set, send wins; with neither, the text says
// "transfer".
std::string fileEventText(unsigned int code) {
    std::string side = (code & 0x20000000u) ? "send" : (code & 0x10000000u) ? "receive" : "transfer";
    // Must be tested before the phases: in an error the low 16 bits are its number and may contain
    // their bits. 0x20012000 is "send error 8192", not "send done".
    if (code & 0x10000u) return side + " error " + std::to_string(code & 0xFFFFu);
    if (code & 0x8000u) return side + " end";
    if (code & 0x4000u) return side + " progress";
    if (code & 0x2000u) return side + " done";
    if (code & 0x1000u) return side + " start";
    return side;
}

// An id without a case of its own goes through default, and one that actionName does not know
// still gives a record, with its number in "id".
Record describe(const ReqResBase& message) {
    const int32_t id = message.nActionID;
    Record r(isEvent(id) ? "event" : "response");
    r.add("action", actionName(id)).num("id", id);
    switch (id) {
        case ACT_REGISTER: {
            const auto& m = static_cast<const RegisterRes&>(message);
            r.num("app", m.nAppID);
            addResult(r, m.nResult);
            break;
        }
        case ACT_PAUSE:
        case ACT_RESUME:
        case ACT_CANCEL_RECEIVE:
        case ACT_CANCEL_SEND: {
            const auto& m = static_cast<const FileTransferCtrlRes&>(message);
            r.num("transfer", m.nTransferID);
            addResult(r, m.nResult);
            break;
        }
        case ACT_SEND_FILE:
        case ACT_SEND_FILE_UDP: {
            const auto& m = static_cast<const SendFileRes&>(message);
            r.num("transfer", m.nTransferID);
            addResult(r, m.nResult);
            break;
        }
        case ACT_SEND_FILE_STATUS: {
            const auto& m = static_cast<const SendFileStatusRes&>(message);
            addFileFields(r, m);
            r.add("peer", m.interApp.szIP);
            break;
        }
        case ACT_RECEIVE_FILE: {
            const auto& m = static_cast<const ReceiveFileRes&>(message);
            addFileFields(r, m);
            r.raw("from", appJson(m.interApp), appPlain(m.interApp));
            break;
        }
        case ACT_RECEIVE_DATA: {
            const auto& m = static_cast<const ReceiveDataRes&>(message);
            // The number is printed along with the name, so a kind that reads "unknown" can still
            // be told apart.
            r.add("via", receivedVia(m.nKind)).num("kind_code", m.nKind);
            r.raw("from", appJson(m.interApp), appPlain(m.interApp));
            // Prints the length as it came, even a negative one, which addData treats as no data.
            r.num("length", m.nDataLen);
            addData(r, m.pData, m.nDataLen);
            break;
        }
        case ACT_GET_LOCAL_NETWORK_DEVICE: {
            const auto& m = static_cast<const GetLocalNetworkDeviceRes&>(message);
            r.add("device", m.szDeviceName).num("count", m.nCount);
            std::string json = "[", plain;
            // The null check matters when a count arrives without entries: the list is then empty
            // while "count" keeps the number received.
            for (int32_t i = 0; i < m.nCount && m.pEntries != nullptr; ++i) {
                const NetworkDeviceEntry& e = m.pEntries[i];
                json += std::string(i ? "," : "") + "{\"ip\":" + jsonString(e.szIP) + ",\"broadcast\":" +
                        jsonString(e.szBroadcast) + ",\"mac\":" + jsonString(e.szMac) + "}";
                plain += std::string(i ? " " : "") + "[" + e.szIP + " bcast " + e.szBroadcast + " " + e.szMac + "]";
            }
            // An empty list is [] in JSON, but the line form would end after the equals sign, so
            // it says "none" there.
            r.raw("interfaces", json + "]", plain.empty() ? "none" : plain);
            addResult(r, m.nResult);
            break;
        }
        case ACT_SEARCH_APP: {
            const auto& m = static_cast<const SearchAppRes&>(message);
            r.num("count", m.nCount);
            std::string json = "[", plain;
            for (int32_t i = 0; i < m.nCount && m.pInterApp != nullptr; ++i) {
                json += std::string(i ? "," : "") + appJson(m.pInterApp[i]);
                plain += std::string(i ? " " : "") + appPlain(m.pInterApp[i]);
            }
            r.raw("peers", json + "]", plain.empty() ? "none" : plain);
            addResult(r, m.nResult);
            break;
        }
        case ACT_INTER_APP_CHANGE: {
            const auto& m = static_cast<const InterAppChangeRes&>(message);
            // 1 is an app that appeared and 2 one that went away.
            r.add("change", m.nEventType == 1 ? "added" : m.nEventType == 2 ? "removed" : "unknown");
            r.raw("peer", appJson(m.interApp), appPlain(m.interApp));
            break;
        }
        case ACT_SEND_UDP_DATA_STATUS:
        case ACT_SEND_TCP_DATA_STATUS: {
            // Casts down to the real class chosen by id first, and only then to the fields that
            // both classes share.
            const DataStatusFields& m = id == ACT_SEND_UDP_DATA_STATUS
                                            ? static_cast<const DataStatusFields&>(static_cast<const SendUDPDataStatusRes&>(message))
                                            : static_cast<const DataStatusFields&>(static_cast<const SendTCPDataStatusRes&>(message));
            r.num("order", m.nOrder).add("peer", m.szPeerIP).add("outcome", dataEventText(m.nEventType));
            r.num("code", m.nEventType);
            break;
        }
        default: {
            // The result-only responses: unregister, receive option, broadcast,
            // data sends, refresh.
            std::vector<uint8_t> body(message.GetSize());
            // These classes are not told apart here. The message writes itself out as bytes, and
            // the result is read back from them at offset 4, behind the action id.
            message.GetBuffer(body.data());
            VESK::ByteReader reader(body.data(), body.size());
            int32_t action = 0, result = 0;
            // Read only to move the reader past the first four bytes; the id is in the record
            // already.
            reader.getI32Le(action);
            reader.getI32Le(result);
            addResult(r, result);
            break;
        }
    }
    return r;
}

}  // namespace AppTool
}  // namespace VESK
