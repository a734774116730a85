#pragma once
// Phonemes from Debian's espeak-ng program, run as a child process for each text (it is GPL
// software: the module never links or loads it). The text goes in on the child's standard input
// and the IPA phonemes come back on its standard output; no shell is involved, and the language
// is one argument of its own. The output is bounded in size and the run in time: past either the
// child is killed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "audio/tts/tts_model.hpp"

namespace vornek::audio::tts {

struct EspeakSettings {
  std::string program = "espeak-ng";  //!< looked up on PATH unless it holds a "/"
  std::size_t max_output_bytes = 1 << 20;
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

//! Whether the program can be started: an executable file on PATH (or at its path).
bool espeak_installed(const EspeakSettings& settings);

//! "espeak-ng is not installed", marked as a missing part: what a program that cannot be started
//! fails with, here and when a model that needs it loads.
TtsLibraryError espeak_not_installed();

//! The IPA phonemes of `text` spoken in `language` (an espeak-ng voice such as "en-us"), its
//! lines joined by spaces. A missing program fails with "espeak-ng is not installed" (marked as
//! a missing part); a language of other characters than letters, digits and "-_+", its refusal
//! of the language, its exit status, too much output and too long a run fail with their texts.
std::expected<std::string, TtsLibraryError> espeak_phonemes(const EspeakSettings& settings,
                                                            std::string_view text,
                                                            std::string_view language);

}  // namespace vornek::audio::tts
