// Writes the type-stub file of kavo_voice (python/stubs.h) to the path given;
// run at build time.
#include <cstdio>
#include <fstream>

#include "python/stubs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.pyi\n", argv[0]);
    return 2;
  }
  auto stubs = kavo::py::type_stubs();
  if (!stubs) {
    std::fprintf(stderr, "kavo_voice stubs: %s\n", stubs.error().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << *stubs;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kavo_voice stubs: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
