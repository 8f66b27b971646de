// libFuzzer entry point (clang -fsanitize=fuzzer); see tests/proto/CMakeLists.txt.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "proto/fuzz/decode_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto failure = brenvo_agent::proto::fuzz::decode_every_type(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    // Printing the failure and then aborting makes libFuzzer treat this input as a crash and keep
    // it.
    std::abort();
  }
  return 0;
}
