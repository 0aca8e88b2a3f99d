// libFuzzer entry for the batched calls: every input becomes a small batch of
// hostile problems whose results must be those of the problems alone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "batch_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = cordavex::fuzz::RunBatchAndCheck(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "broken promise: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
