// Time per 10 ms hop of the three voice isolation networks of the embedded
// model (encoder, then both decoders on its outputs), on the calling core.
// scripts/bench_voice_isolation.py runs the same next to onnxruntime.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "voice_isolation/shared_model.h"

int main(int argc, char** argv) {
  const int hops = argc > 1 ? std::atoi(argv[1]) : 3000;
  auto model = kavo::vi::shared_model_slot().acquire();
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().text().c_str());
    return 1;
  }
  kavo::vi::SpeechModel m = **model;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.6f);
  std::vector<double> ms(hops);
  auto copy = [](const kavo::nnef::Network& from, size_t o, kavo::nnef::Network& to, size_t i) {
    auto src = from.output(o);
    std::copy(src.begin(), src.end(), to.input(i).begin());
  };
  for (int h = 0; h < hops; ++h) {
    for (size_t i = 0; i < 2; ++i) {
      for (float& v : m.encoder.input(i)) v = noise(rng);
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = bool(m.encoder.run());
    for (size_t i = 0; i < 5; ++i) copy(m.encoder, i == 0 ? 4 : 4 - i, m.erb_decoder, i);
    copy(m.encoder, 4, m.df_decoder, 0);
    copy(m.encoder, 5, m.df_decoder, 1);
    ok = ok && m.erb_decoder.run() && m.df_decoder.run();
    ms[h] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return 1;
  }
  double mean = 0;
  for (double v : ms) mean += v / hops;
  std::sort(ms.begin(), ms.end());
  std::printf("%d hops: mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", hops, mean,
              ms[hops / 2], ms[hops * 99 / 100], ms.back());
  return 0;
}
