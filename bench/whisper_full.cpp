// The plainest whisper.cpp transcription, the baseline of bench/whisper.js: the model loaded
// once with the default context parameters (CPU), then per round one whisper_full call on the
// file's samples with the parameters WhisperCppProvider uses (greedy, best-of 1, no language so
// that it is detected, nothing printed, whisper's default thread count). The samples are read
// before the clock starts. Prints one line of JSON: the seconds of each round's call.
//
// Usage: whisper_full_bench MODEL WAV [rounds=3]

#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/wav_reader.hpp"
#include "common/blocking_file.hpp"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: whisper_full_bench MODEL WAV [rounds]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  auto bytes = vornek::common::read_whole_file(argv[2]);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[2], bytes.error().numbered().c_str());
    return 1;
  }
  auto samples = vornek::audio::decode_wav(*bytes);
  if (!samples) {
    std::fprintf(stderr, "%s: %s\n", argv[2], samples.error().c_str());
    return 1;
  }
  whisper_log_set(quiet, nullptr);
  whisper_context_params context_params = whisper_context_default_params();
  context_params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(argv[1], context_params);
  if (context == nullptr) {
    std::fprintf(stderr, "%s: no whisper context\n", argv[1]);
    return 1;
  }
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = nullptr;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  std::string out = "{\"seconds\":[";
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const int ran =
        whisper_full(context, params, samples->data(), static_cast<int>(samples->size()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (ran != 0) {
      std::fprintf(stderr, "whisper_full failed: %d\n", ran);
      return 1;
    }
    out += (round ? "," : "") + std::to_string(took.count());
  }
  out += "],\"segments\":" + std::to_string(whisper_full_n_segments(context)) + "}";
  std::puts(out.c_str());
  whisper_free(context);
  return 0;
}
