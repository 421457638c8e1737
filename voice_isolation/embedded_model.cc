/*
 * Makes the archive that the assembler block below includes at build time reachable from C++ as
 * one read-only span of bytes.
 */
#include "voice_isolation/embedded_model.h"

// The archive's bytes between two symbols of a read-only section.
__asm__(
    ".pushsection .rodata.kavo_model_archive, \"a\"\n"
    ".balign 64\n"
    ".globl kavo_model_archive_begin\n"
    ".hidden kavo_model_archive_begin\n"
    ".globl kavo_model_archive_end\n"
    ".hidden kavo_model_archive_end\n"
    "kavo_model_archive_begin:\n"
    ".incbin \"" KAVO_MODEL_ARCHIVE_PATH
    "\"\n"
    "kavo_model_archive_end:\n"
    ".popsection\n");

extern "C" const uint8_t kavo_model_archive_begin[];
extern "C" const uint8_t kavo_model_archive_end[];

namespace kavo::vi {

std::span<const uint8_t> embedded_model_archive() {
  // The span's length is end minus begin, the size of the included file; both symbols are hidden,
  // so only this module resolves them.
  return std::span(kavo_model_archive_begin, kavo_model_archive_end);
}

}  // namespace kavo::vi
