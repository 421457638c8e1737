// Local definitions of glibc's stderr and stdout for the static WebRTC
// archive, whose code reaches them PC-relative (see CMakeLists.txt).
#include <stdio.h>

extern FILE _IO_2_1_stderr_;
extern FILE _IO_2_1_stdout_;
__attribute__((visibility("hidden"))) FILE* stderr = &_IO_2_1_stderr_;
__attribute__((visibility("hidden"))) FILE* stdout = &_IO_2_1_stdout_;
