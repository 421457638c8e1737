// Reads arbitrary bytes as one MsgValue and as the typed readers of the room
// protocol would. A tree that reads must encode to bytes that read back to a
// tree encoding to the same bytes, a read within a budget of values must give
// that tree or fail for the budget, and its JSON text must be valid JSON
// exactly when has_json_form says it has one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/common/src/msgpack/reader.h"
#include "varn/common/src/msgpack/value_reader.h"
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

  auto value = read_msgpack_value(bytes);
  if (!value) return 0;
  std::vector<uint8_t> encoded;
  if (!encode_msgpack_value(*value, encoded)) std::abort();
  size_t consumed = 0;
  auto again = read_msgpack_value(encoded, &consumed);
  if (!again || consumed != encoded.size()) std::abort();
  std::vector<uint8_t> reencoded;
  if (!encode_msgpack_value(*again, reencoded) || reencoded != encoded) std::abort();

  // Within a budget of values the same tree reads, or the budget alone
  // refuses it.
  const size_t budget = size_t{data[0]} * 4 + 1;
  auto limited = read_msgpack_value(bytes, nullptr, kMsgValueMaxLevels, budget);
  if (limited) {
    std::vector<uint8_t> limited_bytes;
    if (!encode_msgpack_value(*limited, limited_bytes) || limited_bytes != encoded) std::abort();
  } else if (limited.error().kind != MsgValueReadError::Kind::kTooManyValues) {
    std::abort();
  }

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
