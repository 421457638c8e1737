// The embedded interpreter of the frame's C++ tests is never finalized, and
// CPython keeps blocks LeakSanitizer cannot see as reachable (pymalloc arenas,
// interned objects). Those reports say nothing about this module's code.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libpython3\n";
}
