#pragma once
// ContentBody: what a content store's `put` is asked to store: the bytes themselves, a stream
// of them, or a reference to content held elsewhere (a URL, a local file, a provider's file).
// Which bodies a store accepts, and whether it copies or adopts them, is the store's business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/fwd.hpp"
#include "llm/content/content_write_error.hpp"
#include "llm/content/provider_id.hpp"
#include "llm/stores/content_stream.hpp"

namespace vornek::llm {

struct BytesBody {
  std::vector<std::uint8_t> bytes;
};

struct UrlBody {
  std::string url;
};

//! A file on this machine.
struct LocalPathBody {
  std::string path;  //!< the path's bytes as the file system takes them; need not be UTF-8
};

//! A file already held by a provider's file service.
struct ProviderFileBody {
  ProviderId provider = ProviderId::OpenAi;
  std::string id;  //!< the provider's file identifier
};

struct StreamBody {
  ContentStream stream;
  //! The total size the producer announces, in bytes. Only a hint: stores use it to reserve
  //! room (never more than kContentStreamReserveLimit) and never trust it.
  std::optional<std::uint64_t> total_size = {};
};

//! The most a store reserves up front for a stream, whatever size it announces.
inline constexpr std::uint64_t kContentStreamReserveLimit = 16u << 20;

struct ContentBody : std::variant<BytesBody, UrlBody, LocalPathBody, ProviderFileBody, StreamBody> {
  using variant::variant;
  using Bytes = BytesBody;
  using Url = UrlBody;
  using LocalPath = LocalPathBody;
  using ProviderFile = ProviderFileBody;
  using Stream = StreamBody;

  //! {"type": "bytes", "data": [byte, ...]}, {"type": "url", "url"}, {"type": "local_path",
  //! "path"} or {"type": "provider_file", "provider", "id"}. Fails for a stream, which has no
  //! JSON form, and for a local path that is not UTF-8.
  std::expected<codec::JsonValue, ContentWriteError> to_json_value() const;
};

}  // namespace vornek::llm
