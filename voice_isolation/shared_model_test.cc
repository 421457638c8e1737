/*
 * Tests the slot with counting loaders: one load per set of overlapping users, a reload once every
 * holder is gone, no caching of a loader failure or of a model with the wrong hop, and the process
 * slot serving the effect's hop.
 */
#include "voice_isolation/shared_model.h"

#include <gtest/gtest.h>

namespace kavo::vi {
namespace {

// The embedded archive with config.ini's hop_size set to `hop`.
Result<SpeechModel> embedded_model(uint32_t hop) {
  // Unpacked once for all tests; each call patches its own copy, so the cached archive keeps its
  // hop.
  static const Result<ModelArchive> embedded = load_default_model();
  if (!embedded) return varn::Fail(embedded.error());
  ModelArchive archive = *embedded;
  for (auto& section : archive.config.sections) {
    for (auto& [key, value] : section.entries) {
      if (section.name == "df" && key == "hop_size") value = std::to_string(hop);
    }
  }
  return load_speech_model(archive, effect_enhancement_params());
}

TEST(SharedModelSlotTest, LoadsOncePerGenerationOfUsers) {
  int loads = 0;
  SharedModelSlot slot([&] {
    ++loads;
    return embedded_model(480);
  });
  auto first = slot.acquire();
  auto second = slot.acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(first->get(), second->get());
  // Copies share the plans, not the run states.
  SpeechModel copy = **first;
  // Equal plan pointers but different output buffers show that copying a model shares the plans
  // and gets separate run states.
  EXPECT_EQ(copy.encoder.plan, (*first)->encoder.plan);
  EXPECT_NE(copy.encoder.output(0).data(), (*first)->encoder.output(0).data());

  *first = nullptr;
  *second = nullptr;
  // With both strong pointers dropped the weak slot has expired, so this acquire loads again.
  auto third = slot.acquire();
  ASSERT_TRUE(third);
  EXPECT_EQ(loads, 2);
}

TEST(SharedModelSlotTest, FailuresAreNotCached) {
  int loads = 0;
  SharedModelSlot slot([&]() -> Result<SpeechModel> {
    if (++loads == 1) return model_fail("Unsupported model type foo");
    return embedded_model(240);
  });
  auto failed = slot.acquire();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "failed to initialize voice isolation (Unsupported model type foo)");
  // An archive with another hop loads, but is refused for the effects, and
  // nothing is kept of it either.
  ASSERT_TRUE(embedded_model(240));
  auto wrong_hop = slot.acquire();
  ASSERT_FALSE(wrong_hop);
  EXPECT_EQ(wrong_hop.error().text(),
            "voice isolation model expects 240 samples per frame, pipeline delivers 480");
  // The third call loads again, yields another hop-240 model that is refused in turn, and brings
  // loads to 3.
  EXPECT_FALSE(slot.acquire());
  EXPECT_EQ(loads, 3);
}

TEST(SharedModelSlotTest, ProcessSlotServesTheEmbeddedModel) {
  auto a = shared_model_slot().acquire();
  auto b = shared_model_slot().acquire();
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->params.hop_size, kEffectHopSize);
}

}  // namespace
}  // namespace kavo::vi
