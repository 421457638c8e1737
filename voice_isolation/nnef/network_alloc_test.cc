// Running a network allocates nothing: every buffer of a frame lives in the
// run state from its creation on. The test binary's operator new counts the
// allocations made while `counting` is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "voice_isolation/shared_model.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

void* operator new(size_t size) {
  if (counting) ++allocations;
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace kavo::vi {
namespace {

TEST(NetworkAllocationTest, RunningTheNetworksAllocatesNothing) {
  auto shared = shared_model_slot().acquire();
  ASSERT_TRUE(shared) << shared.error().text();
  SpeechModel model = **shared;
  counting = true;
  bool ok = true;
  for (int frame = 0; frame < 5; ++frame) {
    for (float& v : model.encoder.input(0)) v = 0.1f * frame;
    ok = ok && model.encoder.run() && model.erb_decoder.run() && model.df_decoder.run();
  }
  counting = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0);
  // The count does see allocations (a reset makes a new state).
  counting = true;
  model.encoder.reset();
  counting = false;
  EXPECT_GT(allocations.load(), 0);
}

}  // namespace
}  // namespace kavo::vi
