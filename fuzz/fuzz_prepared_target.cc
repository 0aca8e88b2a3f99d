// libFuzzer entry for prepared data that come back changed: refused, or
// solved with every claim true of the problem it was solved for.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "prepared_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = cordavex::fuzz::RunPreparedAndCheck(data, size, -1);
  if (!broken.empty()) {
    std::fprintf(stderr, "broken promise: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
