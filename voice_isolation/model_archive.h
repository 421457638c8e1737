// The model archive: a gzip-compressed tar of the three networks and their
// configuration. Members are recognised by exact path, in any order:
//
//   enc.opl, erb_dec.opl, df_dec.opl   pre-compiled networks (NNEF graph
//                                      archives for the runtime in nnef/)
//   enc.onnx, erb_dec.onnx, df_dec.onnx  the same unconverted; read into the
//                                      same slots but refused when loading
//   config.ini                         the signal-processing configuration
//   version.txt                        optional model id, only logged
//
// Any other member is skipped with a warning.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "voice_isolation/archive/ini.h"
#include "voice_isolation/model_error.h"

namespace kavo::vi {

struct ModelArchive {
  std::vector<uint8_t> encoder;  // empty when the archive has no such member
  std::vector<uint8_t> erb_decoder;
  std::vector<uint8_t> df_decoder;
  archive::Ini config;       // no sections when there is no config.ini
  bool precompiled = false;  // the encoder member was enc.opl
};

// Unpacks an archive. Errors: "Could not extract models from tar file." (the
// gzip stream cannot be started), "Could not open model tar entry." (a
// member header is unreadable), "Could not load config from tar file."
// (config.ini is not INI text), "Could not read version.txt" (not UTF-8),
// and the read error of a member's bytes (the text of the gzip or tar
// layer). The cause field holds the lower layer's text.
Result<ModelArchive> unpack_model_archive(std::span<const uint8_t> bytes);

// Unpacks the archive compiled into the module ("Loading model " + its name
// is logged at debug level). Errors: "Could not load model config" with the
// unpacking error as cause (never for the archive as built).
Result<ModelArchive> load_default_model();

}  // namespace kavo::vi
