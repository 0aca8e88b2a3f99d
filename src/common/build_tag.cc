// The tag is read from the binary by the benchmarks (bench/build_info.py), so
// that they report which build they measured without an exported symbol.
#include "common/build_tag.h"

namespace cordavex {

[[gnu::used]] extern const char kBuildTag[] =
    "cordavex instruction set: " CORDAVEX_INSTRUCTION_SET ";";

}  // namespace cordavex
