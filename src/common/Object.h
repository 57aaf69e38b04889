// Base of every item held in an Aggregate: an id text and a debug line about
// itself. The transport derives its listable records (interfaces, sockets,
// senders, receivers) from it.
#pragma once

#include <string>
#include <utility>

namespace VESK {
namespace Common {

class Object {
public:
    explicit Object(std::string id = std::string());
    virtual ~Object();

    // Writes one debug log line about the item.
    virtual void toString() = 0;

    // The id: a content's name or path, an interface's name, "default" for a
    // send target, a socket's number as decimal text.
    std::string& getId() { return m_id; }
    const std::string& getId() const { return m_id; }
    void setId(std::string id) { m_id = std::move(id); }

private:
    std::string m_id;
};

}  // namespace Common
}  // namespace VESK
