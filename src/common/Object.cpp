// Base of the listable items.
#include "common/Object.h"

#include <utility>

namespace VESK {
namespace Common {

Object::Object(std::string id) : m_id(std::move(id)) {}

Object::~Object() {}

}  // namespace Common
}  // namespace VESK
