// The instruction set the library was compiled for, as a tag in its read-only
// data: "cordavex instruction set: native;" or "... portable;". A program
// that links the static library refers to it so that the linker keeps it.
#ifndef CORDAVEX_COMMON_BUILD_TAG_H_
#define CORDAVEX_COMMON_BUILD_TAG_H_

namespace cordavex {

extern const char kBuildTag[];

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_BUILD_TAG_H_
