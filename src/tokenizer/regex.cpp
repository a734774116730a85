/*
 * Finds the byte ranges where a pattern occurs, either through Oniguruma or, for a literal, by
 * plain string search. Both factories fill an Impl that copies of the Regex then share as const,
 * and find_all tells the two kinds apart by whether the Oniguruma handle is null.
 */
#include "tokenizer/regex.hpp"

#include "tokenizer/oniguruma_api.hpp"

namespace vornek::tokenizer {

struct Regex::Impl {
  OnigRegex regex = nullptr;
  std::string literal;  //!< set for a literal pattern, which is searched without Oniguruma
  ~Impl() {
    if (regex != nullptr) onig_api().free(regex);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  const OnigApi& api = onig_api();
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = api.compile(&impl->regex, p, p + pattern.size(), ONIG_OPTION_NONE, api.utf8,
                             api.syntax, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared so that the destructor frees nothing after a failed compile.
    impl->regex = nullptr;
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
    api.error_text(text, rc, &info);
    return std::unexpected(std::string(reinterpret_cast<const char*>(text)));
  }
  return Regex(std::move(impl));
}

Regex Regex::literal(std::string_view literal) {
  auto impl = std::make_shared<Impl>();
  impl->literal = std::string(literal);
  return Regex(std::move(impl));
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (impl_->regex == nullptr) {
    const std::string& needle = impl_->literal;
    // An empty needle would be found at the same place forever, as the search below advances by
    // its length.
    if (needle.empty()) return found;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
      found.emplace_back(at, at + needle.size());
    }
    return found;
  }
  const OnigApi& api = onig_api();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = api.region_new();
  std::size_t pos = 0;
  // The end position is searched too, so an empty match there is reported, even in an empty text.
  while (pos <= text.size()) {
    // The whole text is passed along with the start position, so look-behind can see what precedes
    // `pos`.
    const int at = api.search(impl_->regex, begin, end, begin + pos, end, region, ONIG_OPTION_NONE);
    if (at < 0) break;
    const auto from = static_cast<std::size_t>(region->beg[0]);
    const auto to = static_cast<std::size_t>(region->end[0]);
    found.emplace_back(from, to);
    if (to > from) {
      pos = to;
      continue;
    }
    // An empty match: step over one whole character, as the files' own engine does.
    if (from >= text.size()) break;
    // Bytes of the form 10xxxxxx continue a character: after an empty match at 0 before a two-byte
    // character, the search resumes at 2.
    std::size_t next = from + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pos = next;
  }
  api.region_free(region, 1);
  return found;
}

}  // namespace vornek::tokenizer
