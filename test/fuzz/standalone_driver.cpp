// A stand-in for libFuzzer's main: feeds each file named on the command line to the target once.
// The main build links every fuzz target with it, so that CI compiles the targets with the
// readers they drive and replays their seeds: a crash or a failed check ends the run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 1;
    }
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
    // libFuzzer never passes a null pointer, even for an empty input.
    static const std::uint8_t nothing = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &nothing : bytes.data(), bytes.size());
  }
  return 0;
}
