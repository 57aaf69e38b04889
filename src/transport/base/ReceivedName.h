// The one check that a content name received from a peer stays inside the
// receive directory it is appended to. Every receiver runs it on the name as
// it will be appended (after cutting a sender's "_$ZU$_" marker) before it
// picks a free name, creates directories or opens a file.
//
// A safe name is a relative path of non-empty components, none of them "."
// or "..", without NUL bytes. Both '/' and '\\' count as separators, because
// the file functions of the transport split paths at either. Legitimate
// trees such as "photos/sub/a.jpg" pass unchanged.
#pragma once

#include <string>

namespace zU {
namespace Common {

enum ReceivedNameFault {
    RECEIVED_NAME_OK = 0,
    RECEIVED_NAME_EMPTY,             // ""
    RECEIVED_NAME_HAS_NUL,           // a NUL byte inside the name
    RECEIVED_NAME_ABSOLUTE,          // starts with '/' or '\\'
    RECEIVED_NAME_EMPTY_COMPONENT,   // "a//b", or a trailing separator
    RECEIVED_NAME_DOT_COMPONENT,     // a component "."
    RECEIVED_NAME_PARENT_COMPONENT,  // a component ".."
};

// What is wrong with name, or RECEIVED_NAME_OK. Pure; any thread.
ReceivedNameFault checkReceivedName(const std::string& name);

// Short text for a fault, for log lines ("a '..' component", ...).
const char* describeReceivedNameFault(ReceivedNameFault fault);

// True when name is safe to append to a receive directory; otherwise logs
// E "Refusing received content name \"%s\": %s" and returns false. Any thread.
bool isSafeReceivedName(const std::string& name);

}  // namespace Common
}  // namespace zU
