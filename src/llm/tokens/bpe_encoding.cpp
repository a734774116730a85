#include "llm/tokens/bpe_encoding.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/utf8.hpp"
#include "llm/tokens/embedded_ranks.hpp"
#include "tokenizer/oniguruma_api.hpp"

namespace vornek::llm::tokens {

using tokenizer::OnigApi;

namespace {

// The split patterns, exactly as the rank files' publisher writes them; Oniguruma runs them
// unchanged (they need look-ahead and Unicode general categories).
constexpr std::string_view k_contraction = R"('(?:[sS]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE]))";
const std::string k_cl100k_pattern =
    std::string(k_contraction) +
    R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+$|\s*[\r\n]|\s+(?!\S)|\s)";
const std::string k_o200k_pattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:)" +
    std::string(k_contraction) +
    R"()?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:)" +
    std::string(k_contraction) +
    R"()?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view k_r50k_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

using SpecialList = std::vector<std::pair<std::string, std::uint32_t>>;

SpecialList specials_of(EncodingName name) {
  switch (name) {
    case EncodingName::O200kBase:
      return {{"<|endoftext|>", 199999},  {"<|fim_prefix|>", 200000}, {"<|fim_middle|>", 200001},
              {"<|fim_suffix|>", 200002}, {"<|im_start|>", 200003},   {"<|im_end|>", 200004},
              {"<|im_sep|>", 200005},     {"<|endofprompt|>", 200006}};
    case EncodingName::Cl100kBase:
      return {{"<|endoftext|>", 100257},  {"<|fim_prefix|>", 100258}, {"<|fim_middle|>", 100259},
              {"<|fim_suffix|>", 100260}, {"<|im_start|>", 100264},   {"<|im_end|>", 100265},
              {"<|im_sep|>", 100266},     {"<|endofprompt|>", 100276}};
    case EncodingName::P50kEdit:
      return {{"<|endoftext|>", 50256},
              {"<|fim_prefix|>", 50281},
              {"<|fim_middle|>", 50282},
              {"<|fim_suffix|>", 50283}};
    case EncodingName::P50kBase:
    case EncodingName::R50kBase:
      return {{"<|endoftext|>", 50256}};
  }
  return {};
}

constexpr std::array<std::pair<EncodingName, std::string_view>, 5> k_encoding_names{{
    {EncodingName::O200kBase, "o200k_base"},
    {EncodingName::Cl100kBase, "cl100k_base"},
    {EncodingName::P50kBase, "p50k_base"},
    {EncodingName::P50kEdit, "p50k_edit"},
    {EncodingName::R50kBase, "r50k_base"},
}};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of one base64 field of a rank file to `out`.
void base64_append(std::string_view text, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = base64_value(c);
    if (v < 0) break;  // padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
}

const OnigApi& onig() {
  return tokenizer::onig_api();
}

}  // namespace

struct BpeEncoding::Impl {
  std::string token_bytes;  //!< every token's bytes, back to back; `ranks` keys point into it
  std::unordered_map<std::string_view, std::uint32_t> ranks;
  SpecialList specials;
  OnigRegex regex = nullptr;

  ~Impl() {
    if (regex != nullptr) onig().free(regex);
  }

  std::optional<std::uint32_t> rank_of(std::string_view bytes) const {
    const auto it = ranks.find(bytes);
    if (it == ranks.end()) return std::nullopt;
    return it->second;
  }

  // Merges one split piece. Always the lowest-ranked adjacent pair first, the leftmost of
  // equal ranks; a heap over the pairs and a linked list of parts keep long pieces at
  // O(n log n).
  void merge_piece(std::string_view piece, const std::function<void(std::uint32_t)>& emit) const {
    if (const auto whole = rank_of(piece)) {
      emit(*whole);
      return;
    }
    // Parts are indexed by their first byte; 32-bit indices suffice (a piece comes from one
    // JavaScript string, far below 4 GiB) and keep the heap entries small, which is what the
    // time of a long piece goes to.
    const auto n = static_cast<std::uint32_t>(piece.size());
    std::vector<std::uint32_t> next(n), prev(n);
    std::vector<std::uint8_t> alive(n, 1);
    for (std::uint32_t i = 0; i < n; ++i) next[i] = i + 1, prev[i] = i == 0 ? n : i - 1;
    // rank << 32 | start orders by rank, then leftmost; `length` tells a stale entry, since a
    // part's start never moves and only its extent changes.
    struct Entry {
      std::uint64_t key;
      std::uint32_t length;
      bool operator>(const Entry& other) const { return key > other.key; }
    };
    std::vector<Entry> storage;
    storage.reserve(n);
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap(std::greater<>{},
                                                                        std::move(storage));
    const auto push_pair = [&](std::uint32_t i) {
      if (i >= n || next[i] >= n) return;
      const std::uint32_t len = next[next[i]] - i;
      if (const auto r = rank_of(piece.substr(i, len))) {
        heap.push({(static_cast<std::uint64_t>(*r) << 32) | i, len});
      }
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) push_pair(i);
    while (!heap.empty()) {
      const Entry top = heap.top();
      heap.pop();
      const auto i = static_cast<std::uint32_t>(top.key & 0xFFFFFFFFu);
      if (!alive[i] || next[i] >= n || next[next[i]] - i != top.length) continue;
      const std::uint32_t j = next[i];
      alive[j] = 0;
      next[i] = next[j];
      if (next[j] < n) prev[next[j]] = i;
      push_pair(i);
      if (prev[i] < n) push_pair(prev[i]);
    }
    for (std::uint32_t i = 0; i < n; i = next[i]) {
      // Single bytes always have a rank, so every part left is a token.
      emit(rank_of(piece.substr(i, next[i] - i)).value_or(0));
    }
  }

  void encode_ordinary(std::string_view text, const std::function<void(std::uint32_t)>& emit,
                       OnigRegion* region) const {
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    const OnigUChar* pos = begin;
    while (pos < end) {
      const int at = onig().search(regex, begin, end, pos, end, region, ONIG_OPTION_NONE);
      if (at < 0) break;
      const auto from = static_cast<std::size_t>(region->beg[0]);
      const auto to = static_cast<std::size_t>(region->end[0]);
      if (to <= from) {  // no pattern matches an empty text; guard against looping anyway
        pos = begin + from + 1;
        continue;
      }
      merge_piece(text.substr(from, to - from), emit);
      pos = begin + to;
    }
  }

  void encode(std::string_view text, const std::function<void(std::uint32_t)>& emit) const {
    // Text from JavaScript is always well-formed UTF-8; native callers may hand over anything,
    // and Oniguruma must only ever see well-formed input.
    std::string repaired;
    if (!common::utf8_valid(text)) {
      repaired = common::utf8_lossy(text);
      text = repaired;
    }
    OnigRegion* region = onig().region_new();
    std::size_t start = 0, scan = 0;
    while (true) {
      const std::size_t open = text.find("<|", scan);
      if (open == std::string_view::npos) break;
      const SpecialList::value_type* hit = nullptr;
      for (const auto& special : specials) {
        if (text.substr(open).starts_with(special.first)) {
          hit = &special;
          break;
        }
      }
      if (hit == nullptr) {
        scan = open + 1;
        continue;
      }
      encode_ordinary(text.substr(start, open - start), emit, region);
      emit(hit->second);
      start = scan = open + hit->first.size();
    }
    encode_ordinary(text.substr(start), emit, region);
    onig().region_free(region, 1);
  }
};

std::string_view encoding_name_text(EncodingName name) {
  for (const auto& [n, text] : k_encoding_names) {
    if (n == name) return text;
  }
  return {};
}

std::optional<EncodingName> encoding_name_from_text(std::string_view text) {
  for (const auto& [n, t] : k_encoding_names) {
    if (t == text) return n;
  }
  return std::nullopt;
}

namespace {

std::unique_ptr<BpeEncoding::Impl> build_encoding(EncodingName name) {
  auto impl = std::make_unique<BpeEncoding::Impl>();
  const std::string_view file = embedded_rank_file(name);
  // Two passes: first all token bytes, so the map's keys can point into a string that no longer
  // moves.
  std::vector<std::pair<std::size_t, std::uint32_t>> entries;  // offset of the token's end, rank
  impl->token_bytes.reserve(file.size());
  std::size_t line_start = 0;
  while (line_start < file.size()) {
    std::size_t line_end = file.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = file.size();
    const std::string_view line = file.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    base64_append(line.substr(0, space), impl->token_bytes);
    std::uint32_t rank = 0;
    for (const char c : line.substr(space + 1)) {
      if (c < '0' || c > '9') break;
      rank = rank * 10 + static_cast<std::uint32_t>(c - '0');
    }
    entries.emplace_back(impl->token_bytes.size(), rank);
  }
  impl->ranks.reserve(entries.size());
  std::size_t from = 0;
  for (const auto& [to, rank] : entries) {
    impl->ranks.emplace(std::string_view(impl->token_bytes).substr(from, to - from), rank);
    from = to;
  }
  impl->specials = specials_of(name);

  const std::string pattern = name == EncodingName::O200kBase    ? k_o200k_pattern
                              : name == EncodingName::Cl100kBase ? k_cl100k_pattern
                                                                 : std::string(k_r50k_pattern);
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  // SINGLELINE: `$` means the end of the text, as in the patterns' own (JavaScript) dialect.
  const int rc = onig().compile(&impl->regex, p, p + pattern.size(), ONIG_OPTION_SINGLELINE,
                                onig().utf8, onig().syntax, &info);
  if (rc != ONIG_NORMAL) {
    // The patterns are constants: failing to compile one is a build fault, not a runtime state.
    throw std::logic_error("split pattern does not compile");
  }
  return impl;
}

}  // namespace

BpeEncoding::BpeEncoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BpeEncoding::~BpeEncoding() = default;

std::shared_ptr<const BpeEncoding> BpeEncoding::get(EncodingName name) {
  static std::array<std::once_flag, k_encoding_names.size()> once;
  static std::array<std::shared_ptr<const BpeEncoding>, k_encoding_names.size()> encodings;
  const auto index = static_cast<std::size_t>(name);
  std::call_once(once[index], [&] {
    encodings[index] = std::make_shared<const BpeEncoding>(build_encoding(name));
  });
  return encodings[index];
}

std::vector<std::uint32_t> BpeEncoding::encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  impl_->encode(text, [&](std::uint32_t token) { out.push_back(token); });
  return out;
}

std::size_t BpeEncoding::count(std::string_view text) const {
  std::size_t n = 0;
  impl_->encode(text, [&](std::uint32_t) { ++n; });
  return n;
}

}  // namespace vornek::llm::tokens
