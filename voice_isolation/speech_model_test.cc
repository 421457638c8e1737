/*
 * Tests model loading in two ways: load_speech_model against the embedded networks with edited
 * config.ini text, and unpack_model_archive on packed, truncated and corrupted tar/gzip bytes,
 * along with the log events both emit. The suite loads the embedded archive once. Each test copies
 * it and swaps in its own config or member bytes, while a capture sink installed per test records
 * events at trace level for the assertions.
 */
#include "voice_isolation/speech_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varn/base/src/log.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/base/src/testing/result_assert.h"
#include "voice_isolation/testing/archive_builder.h"

namespace kavo::vi {
namespace {

using test_archives::Bytes;
using test_archives::gzip_of;
using test_archives::tar_of;
using test_archives::to_bytes;

// Matches the embedded networks' sizes (nb_erb 32, nb_df 96, df_order 5), so in each case only the
// edited line decides whether a load fails.
const char* const kConfig =
    "[train]\nmodel = deepfilternet3\n"
    "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
    "norm_tau = 1\nmin_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n"
    "[deepfilternet]\nconv_lookahead = 2\n"
    "[opl]\nn_ch = 1\nreduce_mask = 2\nnnrt_version = 1.0@0123456789ab\n";

// config.ini with `from` replaced by `to` (a whole line, or "" to drop it).
std::string config_with(const std::string& from, const std::string& to) {
  std::string text = kConfig;
  // The search includes the newline, so a match must end a line. Replacing from.size() + 1
  // characters removes that newline too, so an empty `to` leaves no blank line behind.
  size_t at = text.find(from + "\n");
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size() + 1, to.empty() ? "" : to + "\n");
  return text;
}

class SpeechModelTest : public ::testing::Test {
 protected:
  // The embedded archive is unpacked once for the whole suite and kept on the heap until
  // TearDownTestSuite; tests only copy it.
  static void SetUpTestSuite() {
    auto embedded = load_default_model();
    ASSERT_TRUE(embedded) << embedded.error().cause;
    networks_ = new ModelArchive(std::move(*embedded));
  }
  static void TearDownTestSuite() { delete networks_; }

  // A fresh sink per test at trace level lets info events, such as the pre-compiled model note, be
  // asserted; TearDown detaches it.
  void SetUp() override { varn::log::set_sink(sink_, varn::log::Level::kTrace); }
  void TearDown() override { varn::log::set_sink(nullptr, varn::log::Level::kWarn); }

  // The embedded networks with the given config.ini text.
  static ModelArchive archive_with(const std::string& config) {
    // Copies the shared archive so that edits never leak into other tests.
    ModelArchive archive = *networks_;
    auto ini = archive::parse_ini(config);
    // An unparsable config fails the test but still returns the archive with its embedded config,
    // so the caller keeps running.
    if (!ini) {
      ADD_FAILURE() << "error: " << varn::testing::error_text_of(ini);
      return archive;
    }
    archive.config = *ini;
    return archive;
  }

  // A gzip tar of the embedded networks under the given member names.
  static Bytes packed(const std::vector<std::pair<std::string, Bytes>>& extra,
                      const std::string& encoder_name = "enc.opl") {
    // The three networks come first under the standard member names, and `extra` members follow in
    // the given order. Changing encoder_name lets a test present the encoder as an unconverted
    // member.
    std::vector<std::pair<std::string, Bytes>> members = {
        {encoder_name, networks_->encoder},
        {"erb_dec.opl", networks_->erb_decoder},
        {"df_dec.opl", networks_->df_decoder},
    };
    members.insert(members.end(), extra.begin(), extra.end());
    return gzip_of(tar_of(members));
  }

  static ModelArchive* networks_;
  std::shared_ptr<varn::testing::CaptureSink> sink_ =
      std::make_shared<varn::testing::CaptureSink>();
};

ModelArchive* SpeechModelTest::networks_ = nullptr;

TEST_F(SpeechModelTest, EmbeddedArchiveLoadsForOneChannel) {
  auto model = load_speech_model(*networks_, EnhancementParams{});
  ASSERT_TRUE(model) << model.error().message << " " << model.error().cause;
  const ModelParams& p = model->params;
  EXPECT_EQ(p.sr, 48000u);
  EXPECT_EQ(p.hop_size, 480u);
  EXPECT_EQ(p.n_freqs, 481u);
  EXPECT_EQ(p.lookahead, 2u);
  EXPECT_FLOAT_EQ(p.alpha, 0.99f);
  // The networks' interfaces as the frame processing uses them.
  const auto& enc = *model->encoder.plan;
  ASSERT_EQ(enc.input_count(), 2u);
  EXPECT_EQ(enc.input_shape(0), (nnef::Shape{1, 1, 1, 32}));
  EXPECT_EQ(enc.input_shape(1), (nnef::Shape{1, 2, 1, 96}));
  std::vector<std::string> names;
  for (size_t i = 0; i < enc.output_count(); ++i) names.push_back(enc.output_name(i));
  EXPECT_THAT(names, ::testing::ElementsAre("e0", "e1", "e2", "e3", "emb", "c0", "lsnr"));
  EXPECT_EQ(model->erb_decoder.plan->output_name(0), "reduce_mask_div_ch");
  EXPECT_EQ(model->erb_decoder.plan->output_shape(0), (nnef::Shape{1, 1, 1, 32}));
  EXPECT_EQ(model->df_decoder.plan->output_shape(0), (nnef::Shape{1, 1, 96, 10}));
  // The version in the logged note comes from the embedded archive's own [opl] key, not from
  // kConfig.
  EXPECT_THAT(
      sink_->events(),
      ::testing::Contains("voice_isolation.precompiled_model runtime=nnrt version=1.0@142e07294cf2 "
                          "note=\"Loading pre-compiled OPL model (nnrt 1.0@142e07294cf2)\""));
}

TEST_F(SpeechModelTest, ConfigurationErrors) {
  struct Case {
    std::string config;
    uint32_t channels;
    ReduceMask mask;
    std::string message;
  };
  const std::string opl = "[opl]";
  // Each case edits one line. The two-channel case passes the channel check, so the archive's
  // reduce_mask 2 (printed MEAN) is compared with the requested MAX. The nb_df and df_order cases
  // parse and then fail in the size checks, each naming the first network whose sizes disagree.
  const std::vector<Case> cases = {
      {config_with("[opl]", "[not_opl]"), 1, ReduceMask::kMean,
       "OPL model archive has no [opl] section in config.ini; re-convert it with df-convert"},
      {config_with("reduce_mask = 2", "reduce_mask = 3"), 1, ReduceMask::kMean,
       "Invalid reduce_mask in [opl] section"},
      {config_with("reduce_mask = 2", "reduce_mask = -1"), 1, ReduceMask::kMean,
       "Invalid reduce_mask in [opl] section"},
      {config_with("reduce_mask = 2", "reduce_mask = x"), 1, ReduceMask::kMean,
       "invalid digit found in string"},
      {config_with("n_ch = 1", "n_ch = 2"), 1, ReduceMask::kMean,
       "This OPL archive was pre-compiled for 2 channel(s), but 1 were requested. Re-convert the "
       "ONNX archive with `df-convert --n-ch 1` or load an ONNX archive with the `onnx` feature "
       "enabled."},
      {config_with("n_ch = 1", "n_ch = 2"), 2, ReduceMask::kMax,
       "This OPL archive was pre-compiled with reduce_mask MEAN, but MAX was requested. "
       "Re-convert the ONNX archive with df-convert."},
      {config_with("model = deepfilternet3", "model = deepfilternet2"), 1, ReduceMask::kMean,
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {config_with("model = deepfilternet3", "model = foo"), 1, ReduceMask::kMean,
       "Unsupported model type foo"},
      {config_with("norm_tau = 1", ""), 1, ReduceMask::kMean,
       "config.ini: [df] has no key norm_tau"},
      {config_with("norm_tau = 1", "norm_tau = 0"), 1, ReduceMask::kMean,
       "norm_tau must be a positive number"},
      {config_with("norm_tau = 1", "norm_tau = 1e30"), 1, ReduceMask::kMean,
       "gives a smoothing factor of 1"},
      {config_with("nb_erb = 32", "nb_erb = 0"), 1, ReduceMask::kMean,
       "sr, fft_size and nb_erb must not be 0"},
      {config_with("sr = 48000", "sr = 48k"), 1, ReduceMask::kMean,
       "config.ini: [df] sr: invalid digit found in string"},
      {config_with("[df]", "[dff]"), 1, ReduceMask::kMean, "config.ini has no [df] section"},
      {config_with("nb_df = 96", "nb_df = 64"), 1, ReduceMask::kMean,
       "network 'enc' does not fit config.ini"},
      {config_with("df_order = 5", "df_order = 4"), 1, ReduceMask::kMean,
       "network 'df_dec' does not fit config.ini"},
      {config_with("conv_lookahead = 2", ""), 1, ReduceMask::kMean,
       "config.ini: [deepfilternet] has no key conv_lookahead"},
  };
  // Only a substring is matched, since parse errors append the parser's own text after the section
  // and key.
  for (const Case& c : cases) {
    EnhancementParams settings;
    settings.channel_count = c.channels;
    settings.reduce_mask = c.mask;
    auto model = load_speech_model(archive_with(c.config), settings);
    ASSERT_FALSE(model) << c.message;
    EXPECT_THAT(model.error().text(), ::testing::HasSubstr(c.message));
  }
}

TEST_F(SpeechModelTest, DefaultsAndOverrides) {
  // Without n_ch the archive counts as one channel; with one channel the
  // reduction modes are not compared; norm_alpha wins over norm_tau.
  EnhancementParams max_mask;
  max_mask.reduce_mask = ReduceMask::kMax;
  // Dropping n_ch makes the archive a one-channel archive, so the requested MAX is not compared
  // with the archive's mode. The unparsable norm_tau is never read because norm_alpha is present.
  auto model = load_speech_model(
      archive_with(config_with("n_ch = 1", "") + "[df]\nnorm_alpha = 0.5\nnorm_tau = nonsense\n"),
      max_mask);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FLOAT_EQ(model->params.alpha, 0.5f);
  // df_order and df_lookahead fall back to [deepfilternet].
  auto fallback = load_speech_model(
      archive_with(config_with("df_lookahead = 2", "") + "[deepfilternet]\ndf_lookahead = 3\n"),
      EnhancementParams{});
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(fallback->params.df_lookahead, 3u);
  EXPECT_EQ(fallback->params.lookahead, 3u);
}

TEST_F(SpeechModelTest, UnpackedArchives) {
  // An unconverted encoder, or none, is refused; unknown members are skipped
  // with a warning; version.txt is only logged.
  const std::string onnx_message = "This build only loads pre-compiled OPL model archives";
  // An encoder member named enc.onnx leaves the archive marked as not pre-compiled, which
  // load_speech_model refuses after the section checks.
  auto onnx = unpack_model_archive(packed({{"config.ini", to_bytes(kConfig)}}, "enc.onnx"));
  ASSERT_TRUE(onnx);
  EXPECT_FALSE(onnx->precompiled);
  auto onnx_refused = load_speech_model(*onnx, {});
  ASSERT_RESULT_FAILED(onnx_refused);
  EXPECT_THAT(onnx_refused.error().text(), ::testing::HasSubstr(onnx_message));

  // An archive with no encoder at all also comes out as not pre-compiled and gets the same
  // refusal.
  auto no_encoder = unpack_model_archive(gzip_of(tar_of({{"config.ini", to_bytes(kConfig)}})));
  ASSERT_TRUE(no_encoder);
  EXPECT_TRUE(no_encoder->encoder.empty());
  auto no_encoder_refused = load_speech_model(*no_encoder, {});
  ASSERT_RESULT_FAILED(no_encoder_refused);
  EXPECT_THAT(no_encoder_refused.error().text(), ::testing::HasSubstr(onnx_message));

  // Unknown members and version.txt do not stop the load; each only produces one of the log events
  // checked below.
  auto extra = unpack_model_archive(packed({{"notes/readme.md", to_bytes("hi")},
                                            {"config.ini", to_bytes(kConfig)},
                                            {"version.txt", to_bytes("dfn3-test")}}));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_TRUE(load_speech_model(*extra, {}));
  EXPECT_THAT(sink_->events(),
              ::testing::IsSupersetOf(
                  {"voice_isolation.archive_member_skipped path=notes/readme.md "
                   "note=\"Found non-matching item in model tar file: notes/readme.md\"",
                   "voice_isolation.model_id id=dfn3-test note=\"Loading model with id: "
                   "dfn3-test\""}));
}

TEST_F(SpeechModelTest, BrokenNetworkNamesTheMemberAndTheRuntime) {
  ModelArchive archive = archive_with(kConfig);
  // Replaces the ERB decoder member with a graph that fails to parse at its first line. The
  // message names the member and the config's tag, and the parser text lands in the cause.
  archive.erb_decoder = test_archives::tar_of({{"graph.nnef", to_bytes("version 1.0;")}});
  auto model = load_speech_model(archive, {});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().text(),
            "Could not load pre-compiled model 'erb_dec' (built for nnrt 1.0@0123456789ab). If "
            "the nnrt dependency changed, the OPL archives must be re-converted with df-convert.");
  EXPECT_THAT(model.error().cause, ::testing::HasSubstr("graph.nnef line 1: expected 'graph'"));
}

// The expected messages show which stage of unpacking failed: gzip decoding, a tar header, the
// config parse, or reading version.txt.
TEST(ModelArchiveTest, UnpackErrors) {
  const Bytes config = to_bytes(kConfig);
  Bytes tar = tar_of({{"config.ini", config}, {"version.txt", to_bytes("x")}});
  Bytes bad_header = tar;
  bad_header[1024 + 3] ^= 0x55;  // the name of the second member, under its checksum
  Bytes gz = gzip_of(tar);
  // Keeps only the first half of the gzip stream, so decompression runs out of data.
  Bytes cut(gz.begin(), gz.begin() + gz.size() / 2);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not gzip", to_bytes("plain text, not a gzip stream at all"),
       "Could not extract models from tar file."},
      {"bad header", gzip_of(bad_header), "Could not open model tar entry."},
      {"cut short", cut, "gzip: unexpected end of data"},
      {"bad ini", gzip_of(tar_of({{"config.ini", to_bytes("[df]\nno equals sign\n")}})),
       "Could not load config from tar file."},
      {"bad version", gzip_of(tar_of({{"version.txt", Bytes{0xff, 0xfe}}})),
       "Could not read version.txt"},
  };
  for (const Case& c : cases) {
    auto archive = unpack_model_archive(c.bytes);
    ASSERT_FALSE(archive) << c.what;
    EXPECT_EQ(archive.error().text(), c.message) << c.what;
  }
}

// Every strict prefix of a valid archive, from empty up to one byte short, must be refused, and so
// must a single flipped bit near the end of the stream.
TEST(ModelArchiveTest, EveryCutArchiveFails) {
  const Bytes gz = gzip_of(tar_of({{"config.ini", to_bytes(kConfig)}, {"x.bin", Bytes(700, 7)}}));
  ASSERT_TRUE(unpack_model_archive(gz));
  for (size_t n = 0; n < gz.size(); ++n) {
    EXPECT_FALSE(unpack_model_archive(std::span(gz.data(), n))) << n;
  }
  Bytes flipped = gz;
  flipped[flipped.size() - 6] ^= 1;  // the CRC of the data
  EXPECT_FALSE(unpack_model_archive(flipped));
}

}  // namespace
}  // namespace kavo::vi
