#include "varn/common/src/json/value.h"

#include <algorithm>

namespace varn::json {

JsonValue sorted_unique(JsonValue value) {
  if (auto* array = value.as_array()) {
    for (auto& item : *array) item = sorted_unique(std::move(item));
  } else if (auto* object = value.as_object()) {
    // Stable sort keeps equal keys in document order, so the last of each
    // run is the member given last.
    std::stable_sort(object->begin(), object->end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    JsonObject unique;
    unique.reserve(object->size());
    for (auto& member : *object) {
      if (!unique.empty() && unique.back().key == member.key) {
        unique.back().value = std::move(member.value);
      } else {
        unique.push_back(std::move(member));
      }
    }
    for (auto& member : unique) member.value = sorted_unique(std::move(member.value));
    *object = std::move(unique);
  }
  return value;
}

}  // namespace varn::json
