// libFuzzer entry: every input becomes a small hostile problem that all three
// methods must survive with their promises kept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_case.h"

// The method this target exercises; -1 runs all three on every input.
#ifndef CORDAVEX_FUZZ_METHOD
#define CORDAVEX_FUZZ_METHOD -1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken =
      cordavex::fuzz::RunAndCheck(cordavex::fuzz::Decode(data, size), CORDAVEX_FUZZ_METHOD);
  if (!broken.empty()) {
    std::fprintf(stderr, "broken promise: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
