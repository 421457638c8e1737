/*
 * Exercises EffectPipeline through small effects that record their work in sample 0: TagEffect
 * appends a digit, so a fresh block run through run() or order() reads back the tags in list
 * order. DelayEffect holds each block back for one call, ThrowingEffect poisons the pipeline, and
 * KindEffect poses as a built-in kind for with_effect. Each test builds its own pipeline with
 * create(). The threaded test processes on one thread while the main thread edits the list, and
 * the last test counts heap allocations around process_block.
 */
#include "oru/src/audio/pipeline/effect_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "oru/src/audio/testing/alloc_counter.h"
#include "varn/base/src/testing/result_assert.h"

namespace oru::audio {
namespace {

using varn::json::JsonValue;
using varn::testing::error_of;
using varn::testing::error_text_of;

// Appends its tag as a decimal digit to sample 0, so the output shows which
// effects ran and in what order.
class TagEffect : public CustomEffect {
 public:
  explicit TagEffect(int tag) : tag_(tag) {}
  void process(BlockSlot& slot) override {
    // Tags must be single digits for the decimal reading to hold: starting from 0, tag 1 then tag
    // 2 gives 0*10+1 = 1, then 1*10+2 = 12.
    if (slot) slot->samples()[0] = slot->samples()[0] * 10 + static_cast<float>(tag_);
  }
  // dump() reports this value, so the dump shows which tag sat where.
  JsonValue config() const override { return JsonValue::uint(static_cast<uint64_t>(tag_)); }

 private:
  int tag_;
};

// Holds every block back and releases the one before, marked silent.
class DelayEffect : public CustomEffect {
 public:
  void process(BlockSlot& slot) override {
    // The first call releases an empty slot, since held_ starts empty; each later call releases
    // the block taken one call earlier.
    std::swap(slot, held_);
    if (slot) slot->set_silent(true);
  }
  JsonValue config() const override { return JsonValue::string("delay"); }

 private:
  BlockSlot held_;
};

class ThrowingEffect : public CustomEffect {
 public:
  // The throw leaves process_block while the mutex is held, which is what poisons the pipeline.
  void process(BlockSlot&) override { throw std::runtime_error("effect broke"); }
  JsonValue config() const override { return {}; }
};

// Stands in for a built-in kind, to reach it through with_effect.
template <EffectKind K>
class KindEffect : public Effect {
 public:
  // kKind satisfies KindedEffect and kind() returns the same K, so with_effect and effect_kind_of
  // see one kind.
  static constexpr EffectKind kKind = K;
  EffectKind kind() const override { return K; }
  void process(BlockSlot&) override {}
  // This reports `setting`, so a change made through with_effect shows up in dump().
  JsonValue config() const override { return JsonValue::uint(setting); }
  uint64_t setting = 0;
};
using FakeVad = KindEffect<EffectKind::kVad>;
using FakeApm = KindEffect<EffectKind::kApm>;

float run(EffectPipeline& pipeline) {
  auto out = pipeline.process_block(AudioBlock());
  // Both a failed call and a held-back block are reported as failures and yield NaN.
  if (!out || !*out) {
    ADD_FAILURE() << "no block: " << varn::testing::error_text_of(out);
    return std::numeric_limits<float>::quiet_NaN();
  }
  return (*out)->samples()[0];
}

// The tags of the effects in list order.
std::string order(EffectPipeline& pipeline) {
  // This relies on a fresh block's sample 0 being 0; with tags 3, 1, 2 it reads "312".
  return std::to_string(static_cast<int>(run(pipeline)));
}

TEST(EffectPipelineTest, InsertChecksIndexAndGivesDistinctIds) {
  auto pipeline = EffectPipeline::create();
  // An index of 1 on an empty list is past the count of 0, so it fails with max 0 and draws no
  // effect.
  EXPECT_EQ(error_of(pipeline->insert(1, std::make_unique<TagEffect>(1))),
            PipelineError::index_out_of_bounds("index", 1, 0));
  EXPECT_EQ(pipeline->effect_count(), 0u);

  auto first = pipeline->insert(0, std::make_unique<TagEffect>(1));
  auto second = pipeline->insert(1, std::make_unique<TagEffect>(2));  // appends
  ASSERT_TRUE(first && second);
  for (uint32_t id : {*first, *second}) {
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, 1u << 31);
  }
  EXPECT_NE(*first, *second);
  EXPECT_EQ(order(*pipeline), "12");
  // Inserting at 0 shifts the rest, so `second` moves from index 1 to 2 and `first` to index 1.
  ASSERT_TRUE(pipeline->insert(0, std::make_unique<TagEffect>(3)));
  EXPECT_EQ(order(*pipeline), "312");
  ASSERT_RESULT_OK_AND_ASSIGN(const auto second_index, pipeline->effect_index_of(*second));
  EXPECT_EQ(second_index, 2u);
  ASSERT_RESULT_OK_AND_ASSIGN(const auto id_at_1, pipeline->effect_id_at(1));
  EXPECT_EQ(id_at_1, *first);
}

TEST(EffectPipelineTest, MoveTakesPlacesOfTheListBeforeTheMove) {
  struct Case {
    int tag;  // 1, 2, 3 are A, B, C
    uint64_t new_index;
    const char* expected;
  };
  // new_index counts places before the move. A to 2 lands before C, giving "213", and A to 3 goes
  // last. A to 0 or 1 lands before itself or before B, so nothing changes. C to 1 lands before B,
  // giving "132".
  const Case cases[] = {
      {1, 0, "123"}, {1, 1, "123"}, {1, 2, "213"}, {1, 3, "231"},
      {3, 0, "312"}, {3, 1, "132"}, {3, 2, "123"}, {3, 3, "123"},
  };
  for (const Case& c : cases) {
    auto pipeline = EffectPipeline::create();
    std::vector<uint32_t> ids;
    for (int tag = 1; tag <= 3; ++tag) {
      ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t id,
                                  pipeline->insert(ids.size(), std::make_unique<TagEffect>(tag)));
      ids.push_back(id);
    }
    ASSERT_TRUE(pipeline->move(ids[c.tag - 1], c.new_index));
    EXPECT_EQ(order(*pipeline), c.expected) << "tag " << c.tag << " to " << c.new_index;
  }
}

TEST(EffectPipelineTest, FailedOperationsChangeNothingAndSayWhy) {
  auto pipeline = EffectPipeline::create();
  ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t a,
                              pipeline->insert(0, std::make_unique<TagEffect>(1)));
  ASSERT_TRUE(pipeline->insert(1, std::make_unique<TagEffect>(2)));
  ASSERT_TRUE(pipeline->insert(2, std::make_unique<TagEffect>(3)));
  const uint32_t unknown = a ^ 1;

  struct Case {
    std::optional<PipelineError> error;
    std::string text;
  };
  // With 3 effects, the valid indices are 0 to 2. `max` is the count, 3, and not the last valid
  // index. move accepts 3 but not 4.
  const Case cases[] = {
      {error_of(pipeline->effect_id_at(3)), "index 3 out of bounds for index (max: 3)"},
      {error_of(pipeline->effect_id_at(5)), "index 5 out of bounds for index (max: 3)"},
      // The index is checked before the id.
      {error_of(pipeline->move(unknown, 4)), "index 4 out of bounds for new_index (max: 3)"},
      {error_of(pipeline->move(unknown, 1)),
       "effect with id " + std::to_string(unknown) + " not found"},
      {error_of(pipeline->remove(unknown)),
       "effect with id " + std::to_string(unknown) + " not found"},
      {error_of(pipeline->effect_index_of(unknown)),
       to_string(PipelineError::effect_not_found(unknown))},
      {error_of(pipeline->effect_kind_of(unknown)),
       to_string(PipelineError::effect_not_found(unknown))},
  };
  for (const Case& c : cases) {
    // Every case must have failed before its text is compared.
    ASSERT_TRUE(c.error) << c.text;
    EXPECT_EQ(to_string(*c.error), c.text);
  }
  EXPECT_EQ(to_string(PipelineError::effect_not_found(17)), "effect with id 17 not found");
  // None of the failed calls changed the list.
  EXPECT_EQ(order(*pipeline), "123");

  ASSERT_TRUE(pipeline->remove(a));
  EXPECT_EQ(order(*pipeline), "23");
  // After removal, the id addresses nothing.
  EXPECT_EQ(error_of(pipeline->effect_index_of(a)), PipelineError::effect_not_found(a));
}

TEST(EffectPipelineTest, WithEffectReachesOnlyItsKind) {
  auto pipeline = EffectPipeline::create();
  ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t vad, pipeline->insert(0, std::make_unique<FakeVad>()));
  ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t apm, pipeline->insert(1, std::make_unique<FakeApm>()));
  ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t custom,
                              pipeline->insert(2, std::make_unique<TagEffect>(7)));

  ASSERT_TRUE(pipeline->with_effect<FakeVad>(vad, [](FakeVad& effect) { effect.setting = 5; }));
  // The error text names the kind asked for (Apm), not the kind the id actually has.
  EXPECT_EQ(error_text_of(pipeline->with_effect<FakeApm>(vad, [](FakeApm&) {})),
            "effect is not of type Apm");
  EXPECT_EQ(error_text_of(pipeline->with_effect<FakeVad>(apm, [](FakeVad&) {})),
            "effect is not of type Vad");
  EXPECT_EQ(error_text_of(pipeline->with_effect<FakeVad>(custom, [](FakeVad&) {})),
            "effect is not of type Vad");
  // An id that matches none fails as kPipeline wrapping kEffectNotFound, not as a wrong kind.
  auto unknown = pipeline->with_effect<FakeVad>(vad ^ apm ^ custom ^ 1, [](FakeVad&) {});
  ASSERT_RESULT_FAILED(unknown);
  EXPECT_EQ(unknown.error().kind, EffectConfigError::Kind::kPipeline);

  for (const auto& [id, kind] : {std::pair{vad, EffectKind::kVad}, std::pair{apm, EffectKind::kApm},
                                 std::pair{custom, EffectKind::kCustom}}) {
    ASSERT_RESULT_OK_AND_ASSIGN(const EffectKind found, pipeline->effect_kind_of(id));
    EXPECT_EQ(found, kind);
  }
  // Each effect's own form, in list order, without ids.
  ASSERT_RESULT_OK_AND_ASSIGN(const JsonValue dump, pipeline->dump());
  // Vad reads 5 from the change at the top of the test, Apm still reads 0, and the tag reads 7.
  EXPECT_EQ(dump, JsonValue::array({JsonValue::uint(5), JsonValue::uint(0), JsonValue::uint(7)}));
  ASSERT_RESULT_OK_AND_ASSIGN(const JsonValue empty_dump, EffectPipeline::create()->dump());
  EXPECT_EQ(empty_dump, JsonValue::array({}));
}

TEST(EffectPipelineTest, EffectsHoldBackAndReleaseBlocks) {
  auto pipeline = EffectPipeline::create();
  ASSERT_TRUE(pipeline->insert(0, std::make_unique<DelayEffect>()));
  ASSERT_TRUE(pipeline->insert(1, std::make_unique<TagEffect>(4)));

  AudioBlock first;
  first.samples()[0] = 1;
  auto out = pipeline->process_block(std::move(first));
  ASSERT_TRUE(out);
  // The delay takes the block, so the tag effect after it sees an empty slot and does nothing.
  EXPECT_FALSE(*out);  // held back: the effect after it saw an empty slot

  AudioBlock second;
  second.samples()[0] = 2;
  out = pipeline->process_block(std::move(second));
  ASSERT_TRUE(out && *out);
  // The released block had sample 1, then the tag made it 1*10+4 = 14; the second block stays
  // held.
  EXPECT_EQ((*out)->samples()[0], 14);  // the first block, then tagged
  EXPECT_TRUE((*out)->silent());
}

TEST(EffectPipelineTest, AnEffectThatThrowsPoisonsThePipeline) {
  auto pipeline = EffectPipeline::create();
  ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t id,
                              pipeline->insert(0, std::make_unique<ThrowingEffect>()));
  // The exception reaches the caller unchanged; from then on every operation returns
  // kLockPoisoned.
  EXPECT_THROW((void)pipeline->process_block(AudioBlock()), std::runtime_error);

  const PipelineError poisoned = PipelineError::lock_poisoned();
  EXPECT_EQ(to_string(poisoned), "lock poisoned");
  EXPECT_EQ(pipeline->effect_count(), 0u);
  EXPECT_EQ(error_of(pipeline->process_block(AudioBlock())), poisoned);
  EXPECT_EQ(error_of(pipeline->insert(0, std::make_unique<TagEffect>(1))), poisoned);
  EXPECT_EQ(error_of(pipeline->remove(id)), poisoned);
  EXPECT_EQ(error_of(pipeline->move(id, 0)), poisoned);
  EXPECT_EQ(error_of(pipeline->effect_id_at(0)), poisoned);
  EXPECT_EQ(error_of(pipeline->effect_index_of(id)), poisoned);
  EXPECT_EQ(error_of(pipeline->effect_kind_of(id)), poisoned);
  EXPECT_EQ(error_of(pipeline->dump()), poisoned);
  // with_effect wraps the poisoned error as a kPipeline error.
  EXPECT_EQ(error_of(pipeline->with_effect<FakeVad>(id, [](FakeVad&) {})),
            EffectConfigError::pipeline_error(poisoned));
}

// Adds 1 to sample 0: the output counts the effects that ran.
class CountEffect : public CustomEffect {
 public:
  void process(BlockSlot& slot) override {
    if (slot) slot->samples()[0] += 1;
  }
  JsonValue config() const override { return {}; }
};

// The owner's thread runs blocks while another thread edits the list, as a
// KavoPipeline handle may; the lock keeps each block's pass whole.
TEST(EffectPipelineTest, EditsFromAnotherThreadMeetProcessing) {
  auto pipeline = EffectPipeline::create();
  std::atomic<bool> done = false;
  std::thread owner([&] {
    while (!done) {
      auto out = pipeline->process_block(AudioBlock());
      ASSERT_TRUE(out && *out);
      // Each pass sees one whole list, and at most 101 effects ever exist at once (99 kept plus a
      // and b in the last round), so sample 0 stays within the bound.
      EXPECT_LE((*out)->samples()[0], 102.0f);
    }
  });
  for (int round = 0; round < 200; ++round) {
    // Each round adds a at the front and b at the end, moves a last and removes b. Only odd rounds
    // keep a.
    ASSERT_RESULT_OK_AND_ASSIGN(const uint32_t a,
                                pipeline->insert(0, std::make_unique<CountEffect>()));
    ASSERT_RESULT_OK_AND_ASSIGN(
        const uint32_t b,
        pipeline->insert(pipeline->effect_count(), std::make_unique<CountEffect>()));
    ASSERT_TRUE(pipeline->move(a, pipeline->effect_count()));
    ASSERT_TRUE(pipeline->remove(b));
    if (round % 2 == 0) {
      ASSERT_TRUE(pipeline->remove(a));
    }
  }
  done = true;
  owner.join();
  // 100 odd rounds among 200 each leave one effect.
  EXPECT_EQ(pipeline->effect_count(), 100u);
  auto out = pipeline->process_block(AudioBlock());
  ASSERT_TRUE(out && *out) << varn::testing::error_text_of(out);
  // Each of the 100 count effects adds 1 to a sample 0 that starts at 0.
  EXPECT_EQ((*out)->samples()[0], 100.0f);
}

TEST(EffectPipelineTest, ProcessingAllocatesNothing) {
  auto pipeline = EffectPipeline::create();
  ASSERT_TRUE(pipeline->insert(0, std::make_unique<DelayEffect>()));
  ASSERT_TRUE(pipeline->insert(1, std::make_unique<TagEffect>(1)));
  // These warm-up blocks run before counting, so the delay effect already holds a block.
  for (int i = 0; i < 4; ++i) (void)pipeline->process_block(AudioBlock());
  const size_t before = testing::allocation_count();
  for (int i = 0; i < 100; ++i) {
    auto out = pipeline->process_block(AudioBlock());
    ASSERT_TRUE(out && *out);
  }
  // The count also covers constructing AudioBlock() in the loop, so that must not allocate either.
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
