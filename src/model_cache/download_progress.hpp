#pragma once
// Progress of one file download. The Hub client tells a HubProgress what happens (start with the
// file's size, advance by the bytes stored, finish); CallbackProgress turns that into the calls
// of a caller's DownloadProgress, NoProgress drops it.
//
// One adapter serves the whole transfer, so the counts a callback sees only ever grow: (0,
// total) at the start, then the bytes already there from an earlier transfer (0 for a fresh
// one), then the count after each block stored, then the count at the end. The end reports 1
// when nothing was counted (an empty file), so that a callback always sees a non-zero last count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vornek::model_cache {

//! A caller's progress callback. Called synchronously from inside the download, on runtime
//! worker threads (not always the same one, never two at once for one download).
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
};

//! What the Hub client reports during one transfer, in this order: start once, advance any
//! number of times, finish once after the content is complete (never after a failure).
class HubProgress {
 public:
  virtual ~HubProgress() = default;
  virtual void start(std::uint64_t size, std::string_view file_name) = 0;
  virtual void advance(std::uint64_t bytes) = 0;
  virtual void finish() = 0;
};

class CallbackProgress final : public HubProgress {
 public:
  explicit CallbackProgress(std::shared_ptr<DownloadProgress> callback)
      : callback_(std::move(callback)) {}

  void start(std::uint64_t size, std::string_view file_name) override;
  void advance(std::uint64_t bytes) override;
  void finish() override;

 private:
  std::optional<std::uint64_t> total_;
  std::shared_ptr<DownloadProgress> callback_;
  std::uint64_t downloaded_ = 0;
};

class NoProgress final : public HubProgress {
 public:
  void start(std::uint64_t, std::string_view) override {}
  void advance(std::uint64_t) override {}
  void finish() override {}
};

}  // namespace vornek::model_cache
