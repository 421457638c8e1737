// The type-stub file of kavo_voice, written from the same member tables the
// classes are built from (names, text signatures, annotations, docs), so the
// stubs cannot drift from the module. Built at build time by stubgen.cc into
// the wheel's `kavo_voice-stubs/__init__.pyi`.
#pragma once

#include <string>

#include "varn/base/src/result.h"

namespace kavo::py {

// The text of the stub file, or the error naming a member whose result has
// no annotation (a Ref result needs a hint, python/bind.h). Touches no Python
// object: the interpreter need not run.
varn::Result<std::string, std::string> type_stubs();

}  // namespace kavo::py
