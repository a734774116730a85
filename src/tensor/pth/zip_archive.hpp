#pragma once
// Read access to the entries of a zip archive (libzip), as the checkpoint reader needs it: the
// entries' names, their sizes as the central directory gives them, and windows of their bytes.
// libzip's archive handle is not safe for concurrent use: every access takes the archive's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::tensor::pth {

class ZipArchive {
 public:
  //! Opens the archive at `path`. Failure: "not a zip checkpoint (legacy torch.save format is not
  //! supported)" for a file that is no zip archive at all, else libzip's reason.
  static std::expected<ZipArchive, std::string> open(const std::filesystem::path& path);
  //! The same over an archive held in memory, which the archive keeps.
  static std::expected<ZipArchive, std::string> from_bytes(std::vector<std::uint8_t> bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  //! The entries' names, in the central directory's order.
  std::vector<std::string> entry_names() const;
  //! The uncompressed size of the entry `name`; none when there is no such entry.
  std::optional<std::uint64_t> entry_size(std::string_view name) const;
  //! `count` bytes of the entry `name` from byte `begin` on. Failure: libzip's reason, or an
  //! entry that ends before the window does.
  std::expected<std::vector<std::uint8_t>, std::string> read(std::string_view name,
                                                             std::uint64_t begin,
                                                             std::uint64_t count) const;

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vornek::tensor::pth
