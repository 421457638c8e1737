/*
 * Unpacks the gzip-compressed tar of the networks and configuration into a ModelArchive, reading
 * tar entries one by one from a streaming gzip source. Each recognised network's bytes move into
 * their slot, config.ini is parsed, and version.txt is only logged. The loop ends at the
 * end-of-archive entry, after which the remaining gzip stream is drained. load_default_model
 * applies this to the embedded archive and wraps any failure.
 */
#include "voice_isolation/model_archive.h"

#include <string>
#include <string_view>

#include "varn/base/src/log.h"
#include "varn/base/src/text/utf8.h"
#include "voice_isolation/archive/gzip_source.h"
#include "voice_isolation/archive/tar_reader.h"
#include "voice_isolation/embedded_model.h"

namespace kavo::vi {

Result<ModelArchive> unpack_model_archive(std::span<const uint8_t> bytes) {
  // tar reads through gzip, so both advance together. The final drain reads gzip directly,
  // continuing from where tar stopped.
  archive::GzipSource gzip(bytes);
  archive::TarReader tar(gzip);
  ModelArchive model;
  bool first = true;
  while (true) {
    auto entry = tar.next();
    if (!entry) {
      // A stream that fails before its first header cannot be opened at all.
      if (first && entry.error().kind == archive::TarError::Kind::kHeader) {
        return model_fail("Could not extract models from tar file.", entry.error().message);
      }
      if (entry.error().kind == archive::TarError::Kind::kHeader) {
        return model_fail("Could not open model tar entry.", entry.error().message);
      }
      return model_fail(entry.error().message);
    }
    first = false;
    // An entry without a value is the end of the archive, not an error.
    if (!entry->has_value()) {
      // Read the stream to its end so that a cut or corrupt gzip trailer
      // (length and checksum) fails the archive too.
      uint8_t rest[4096];
      while (true) {
        auto got = gzip.read(rest);
        if (!got) return model_fail(got.error());
        // A read shorter than the buffer marks the end of the stream.
        if (*got < sizeof(rest)) break;
      }
      break;
    }
    const std::string path = (*entry)->path;
    std::vector<uint8_t>* slot = nullptr;
    if (path == "enc.opl" || path == "enc.onnx") {
      slot = &model.encoder;
      // A later encoder member overwrites both the bytes and this flag, so the last one wins.
      model.precompiled = path == "enc.opl";
    } else if (path == "erb_dec.opl" || path == "erb_dec.onnx") {
      slot = &model.erb_decoder;
    } else if (path == "df_dec.opl" || path == "df_dec.onnx") {
      slot = &model.df_decoder;
    } else if (path != "config.ini" && path != "version.txt") {
      varn::log::warn(
          "voice_isolation.archive_member_skipped",
          {{"path", path},
           {"note", [&path] { return "Found non-matching item in model tar file: " + path; }}});
      // Skipped members' bodies are not read here.
      continue;
    }
    auto data = tar.read_data();
    if (!data) return model_fail(data.error().message);
    // A set slot means a network. Otherwise the path can only be config.ini or version.txt.
    if (slot != nullptr) {
      *slot = std::move(*data);
    } else if (path == "config.ini") {
      auto ini = archive::parse_ini(
          std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      if (!ini) return model_fail("Could not load config from tar file.", ini.error());
      model.config = std::move(*ini);
    } else {
      std::string_view id(reinterpret_cast<const char*>(data->data()), data->size());
      if (!varn::text::is_utf8(id)) return model_fail("Could not read version.txt");
      varn::log::info(
          "voice_isolation.model_id",
          {{"id", id}, {"note", [id] { return "Loading model with id: " + std::string(id); }}});
    }
  }
  return model;
}

Result<ModelArchive> load_default_model() {
  varn::log::debug("voice_isolation.model_loading",
                   {{"archive", kEmbeddedModelName},
                    {"note", [] { return "Loading model " + std::string(kEmbeddedModelName); }}});
  auto model = unpack_model_archive(embedded_model_archive());
  // The inner message becomes the cause, so text() reports only this outer one.
  if (!model) return model_fail("Could not load model config", model.error().message);
  return model;
}

}  // namespace kavo::vi
