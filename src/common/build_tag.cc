// A tag in the library's read-only data that names the instruction set it
// was compiled for, so that a benchmark can report which build it measured
// by reading the binary (bench/build_info.py), without an exported symbol.
namespace cordavex {

[[gnu::used]] extern const char kBuildTag[] =
    "cordavex instruction set: " CORDAVEX_INSTRUCTION_SET ";";

}  // namespace cordavex
