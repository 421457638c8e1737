// Reads arbitrary bytes as one MsgValue and as the typed readers of the room
// protocol would. A tree that reads must encode to bytes that read back to a
// tree encoding to the same bytes, the scan that walks values without a tree
// must tell what the tree reader does (length, error, JSON form, at any depth
// limit), and the JSON text must be valid JSON exactly when has_json_form
// says it has one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/common/src/msgpack/reader.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_scan.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace {

using namespace varn::msgpack;
using varn::Result;

void probe_typed(std::span<const uint8_t> bytes) {
  static constexpr MsgpackVariant kVariants[] = {{"Ok", VariantKind::kStruct},
                                                 {"Socket", VariantKind::kNewtype}};
  static constexpr MsgpackField kFields[] = {{"address"}, {"priority"}, {"label", true}};
  static constexpr MsgpackRecord kRecord{"struct Probe", "struct Probe with 3 elements", kFields};
  MsgpackReader reader(bytes);
  auto variant = reader.read_variant(kVariants);
  if (!variant) return;
  auto read = reader.read_record(
      kRecord, [](size_t field, MsgpackReader& in) -> Result<void, MsgpackDecodeError> {
        switch (field) {
          case 0: {
            auto v = in.read_newtype_u64("tuple struct Address");
            if (!v) return varn::Fail(v.error());
            return {};
          }
          case 1: {
            auto v = in.read_i32();
            if (!v) return varn::Fail(v.error());
            return {};
          }
          default: {
            auto v = in.read_text();
            if (!v) return varn::Fail(v.error());
            return {};
          }
        }
      });
  if (!read && read.error().to_string().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  probe_typed(bytes);

  // A depth limit from the first byte, so that the limit's edge is met.
  const uint32_t max_levels = size == 0 ? kMsgValueMaxLevels : uint32_t{data[0]} % 8 + 1;
  for (uint32_t levels : {kMsgValueMaxLevels, max_levels}) {
    size_t tree_length = 0;
    auto tree = read_msgpack_value(bytes, &tree_length, levels);
    auto scan = scan_msgpack_value(bytes, levels);
    if (static_cast<bool>(tree) != static_cast<bool>(scan)) std::abort();
    if (!tree) {
      if (tree.error() != scan.error()) std::abort();
    } else if (scan->length != tree_length || scan->json_form != has_json_form(*tree)) {
      std::abort();
    }
  }

  auto value = read_msgpack_value(bytes);
  if (!value) return 0;
  std::vector<uint8_t> encoded;
  if (!encode_msgpack_value(*value, encoded)) std::abort();
  size_t consumed = 0;
  auto again = read_msgpack_value(encoded, &consumed);
  if (!again || consumed != encoded.size()) std::abort();
  std::vector<uint8_t> reencoded;
  if (!encode_msgpack_value(*again, reencoded) || reencoded != encoded) std::abort();

  std::string json;
  const bool written = static_cast<bool>(write_value_json(*value, json));
  if (written != has_json_form(*value)) std::abort();
  if (written) {
    varn::json::JsonReader reader(json, 2 * kMsgValueMaxLevels);
    auto parsed = reader.read_value();
    if (!parsed || !reader.finish()) std::abort();
  }
  return 0;
}
