// How vesk-app shows a response or event: an ordered list of named fields,
// printed either as one line of text or as one JSON object per line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/protocol/ReqResBase.h"

namespace VESK {
namespace AppTool {

struct Field {
    std::string key;
    std::string value;
    bool text;  // quoted in JSON (a string), else a number, a boolean or raw JSON
};

class Record {
public:
    explicit Record(std::string kind) { add("kind", std::move(kind)); }
    Record& add(const std::string& key, const std::string& value) {
        m_fields.push_back({key, value, true});
        return *this;
    }
    Record& num(const std::string& key, long long value) {
        m_fields.push_back({key, std::to_string(value), false});
        return *this;
    }
    Record& raw(const std::string& key, const std::string& json, const std::string& plain) {
        m_fields.push_back({key, json, false});
        m_plain.emplace_back(key, plain);
        return *this;
    }
    // "kind key=value ..." (texts with blanks quoted), or one JSON object.
    std::string line() const;
    std::string json() const;

private:
    std::vector<Field> m_fields;
    std::vector<std::pair<std::string, std::string>> m_plain;  // text form of raw fields
};

std::string jsonString(const std::string& text);

// A response or event as a record: "response" or "event", the action id, the
// class's name and its fields (result codes with their meaning).
Record describe(const ReqResBase& message);

// Meaning of a file event code ("send progress", "receive done", ...).
std::string fileEventText(unsigned int code);

}  // namespace AppTool
}  // namespace VESK
