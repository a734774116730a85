#include "tensor/pth/zip_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace vornek::tensor::pth {

namespace {

constexpr std::string_view kLegacyCheckpoint =
    "not a zip checkpoint (legacy torch.save format is not supported)";

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// torch.save's archives begin with a local entry header. libzip would take an empty file for an
// empty archive, and says "not a zip archive" both for a legacy checkpoint and for an archive cut
// before its central directory: the first bytes tell them apart.
bool zip_signature(std::span<const std::uint8_t> head) {
  return head.size() >= 2 && head[0] == 'P' && head[1] == 'K';
}

std::string open_failure(int code) {
  if (code == ZIP_ER_NOZIP) return "corrupt zip archive (truncated, or no central directory)";
  return fmt::format("zip archive: {}", zip_error_text(code));
}

std::vector<std::uint8_t> file_head(const std::filesystem::path& path) {
  std::vector<std::uint8_t> head(2);
  std::ifstream file(path, std::ios::binary);
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return head;
}

constexpr int kOpenFlags = ZIP_RDONLY | ZIP_CHECKCONS;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

}  // namespace

struct ZipArchive::State {
  // Kept for an archive opened over memory: libzip reads from it for the archive's lifetime.
  std::vector<std::uint8_t> bytes;
  zip_t* archive = nullptr;
  mutable std::mutex lock;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }

  std::optional<zip_uint64_t> locate(std::string_view name) const {
    const std::string owned(name);
    const zip_int64_t index = zip_name_locate(archive, owned.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(index);
  }

  // Reads and drops `count` bytes: the way forward where the entry is compressed, which
  // zip_fseek refuses (libzip 1.7).
  std::expected<void, std::string> skip(zip_file_t* file, std::uint64_t count) const {
    std::array<std::uint8_t, 64 * 1024> scratch;
    while (count > 0) {
      const auto chunk = static_cast<zip_uint64_t>(std::min<std::uint64_t>(count, scratch.size()));
      const zip_int64_t got = zip_fread(file, scratch.data(), chunk);
      if (got < 0) return std::unexpected(std::string(zip_file_strerror(file)));
      if (got == 0) return std::unexpected(std::string("entry ends early"));
      count -= static_cast<std::uint64_t>(got);
    }
    return {};
  }
};

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path) {
  int code = ZIP_ER_OK;
  zip_t* archive = zip_open(path.c_str(), kOpenFlags, &code);
  if (archive == nullptr && code == ZIP_ER_NOZIP && !zip_signature(file_head(path))) {
    return std::unexpected(std::string(kLegacyCheckpoint));
  }
  if (archive == nullptr) return std::unexpected(open_failure(code));
  if (!zip_signature(file_head(path))) {
    zip_discard(archive);
    return std::unexpected(std::string(kLegacyCheckpoint));
  }
  auto state = std::make_unique<State>();
  state->archive = archive;
  return ZipArchive(std::move(state));
}

std::expected<ZipArchive, std::string> ZipArchive::from_bytes(std::vector<std::uint8_t> bytes) {
  if (!zip_signature(bytes)) return std::unexpected(std::string(kLegacyCheckpoint));
  auto state = std::make_unique<State>();
  state->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
  if (source == nullptr) {
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return std::unexpected(open_failure(code));
  }
  state->archive = zip_open_from_source(source, kOpenFlags, &error);
  if (state->archive == nullptr) {
    zip_source_free(source);
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return std::unexpected(open_failure(code));
  }
  zip_error_fini(&error);
  return ZipArchive(std::move(state));
}

std::vector<std::string> ZipArchive::entry_names() const {
  const std::scoped_lock guard(state_->lock);
  const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(state_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

std::optional<std::uint64_t> ZipArchive::entry_size(std::string_view name) const {
  const std::scoped_lock guard(state_->lock);
  const auto index = state_->locate(name);
  if (!index) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(state_->archive, *index, ZIP_FL_ENC_RAW, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::nullopt;
  }
  return stat.size;
}

std::expected<std::vector<std::uint8_t>, std::string> ZipArchive::read(std::string_view name,
                                                                       std::uint64_t begin,
                                                                       std::uint64_t count) const {
  const std::scoped_lock guard(state_->lock);
  const auto index = state_->locate(name);
  if (!index) return std::unexpected(std::string("no such entry"));
  ZipFile file(zip_fopen_index(state_->archive, *index, 0));
  if (!file) return std::unexpected(std::string(zip_strerror(state_->archive)));
  if (begin > 0) {
    // A failed zip_fseek leaves its error on the file for every later read: ask first.
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool stored =
        zip_stat_index(state_->archive, *index, 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_STORE &&
        ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || stat.encryption_method == ZIP_EM_NONE);
    if (stored) {
      if (zip_fseek(file.get(), static_cast<zip_int64_t>(begin), SEEK_SET) != 0) {
        return std::unexpected(std::string(zip_file_strerror(file.get())));
      }
    } else if (auto skipped = state_->skip(file.get(), begin); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  // The buffer grows with what arrives rather than with what the directory claims: a forged
  // size then fails at the entry's real end instead of allocating first.
  constexpr std::uint64_t kFirstChunk = 1 << 20;
  std::vector<std::uint8_t> out;
  std::uint64_t done = 0;
  while (done < count) {
    if (done == out.size()) {
      out.resize(static_cast<std::size_t>(std::min(count, done + std::max(kFirstChunk, done))));
    }
    const zip_int64_t got = zip_fread(file.get(), out.data() + done, out.size() - done);
    if (got < 0) return std::unexpected(std::string(zip_file_strerror(file.get())));
    if (got == 0) return std::unexpected(std::string("entry ends early"));
    done += static_cast<std::uint64_t>(got);
  }
  // libzip compares the entry's CRC only on a read that meets the entry's end: one more byte
  // asked for checks a window that ends there (and costs nothing where it does not).
  std::uint8_t probe = 0;
  if (zip_fread(file.get(), &probe, 1) < 0) {
    return std::unexpected(std::string(zip_file_strerror(file.get())));
  }
  return out;
}

}  // namespace vornek::tensor::pth
