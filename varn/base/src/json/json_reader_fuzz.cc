// Reads arbitrary text as JSON. Whatever parses must write back to text that
// parses to the same tree, and skipping must accept exactly what parsing
// accepts up to nesting and UTF-8 (skip checks neither) and stop at the same
// place.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varn::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonReader reader(text);
  auto value = reader.read_value();
  JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  if (value) {
    if (!skipped || skipper.offset() != reader.offset()) std::abort();
    if (reader.finish()) {
      const std::string written = to_json(*value);
      auto again = parse_json(written);
      if (!again || !(*again == *value)) std::abort();
      if (to_json(sorted_unique(*value)).empty()) std::abort();
    }
  }

  // Typed reads must fail cleanly on anything.
  JsonReader typed(text);
  static constexpr JsonField kFields[] = {{"id"}, {"name", true}};
  static constexpr JsonRecord kRecord{"struct Probe", "struct Probe with 2 elements", kFields};
  auto record =
      typed.read_record(kRecord, [](size_t field, JsonReader& in) -> varn::Result<void, JsonError> {
        if (field == 0) {
          auto id = in.read_u32();
          if (!id) return varn::Fail(id.error());
          return {};
        }
        auto name = in.read_string();
        if (!name) return varn::Fail(name.error());
        return {};
      });
  if (!record && record.error().to_string().empty()) std::abort();
  return 0;
}
