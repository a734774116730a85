// Feeds arbitrary bytes to the checks of the names that become path components of the model
// cache and the Hub's staging cache (repository id, file name, entity tag, commit), to the
// readers of the Hub's answers (the model-information body and the headers: commit and entity
// tag, Location, Content-Range) and checks what they accept. None may crash, and:
// - whatever a check accepts must stay inside the directory it is joined to: joined below a root
//   and normalised, the path still starts with that root and holds no ".." or "." component.
//   Each file of a listing that reads is put through the same file-name check a back-end
//   applies before fetching it, and the commit and tag the headers give through the same test;
// - a redirect target judged within the Hub's origin (where the token goes) names that origin;
// - a Content-Range read is one that runs forwards inside the file and that the value spells
//   exactly (up to the unit's case, trailing blanks and leading zeros), and every such range,
//   written canonically, reads back as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/http/url_scope.hpp"
#include "model_cache/hub_headers.hpp"
#include "model_cache/hub_model_info.hpp"
#include "model_cache/hub_names.hpp"

namespace fuzz_hub_names {

namespace fs = std::filesystem;
namespace model_cache = vornek::model_cache;

[[noreturn]] void broken() {
  __builtin_trap();
}

// `name` joined below /root/x: it must name something strictly below /root/x, by components
// that are all plain names.
void check_contained(std::string_view name, std::size_t max_components) {
  const fs::path root("/root/x");
  const fs::path joined = root / fs::path(std::string(name));
  std::size_t below = 0;
  auto part = joined.begin();
  for (const fs::path& head : root) {
    if (part == joined.end() || *part != head) broken();
    ++part;
  }
  for (; part != joined.end(); ++part) {
    const std::string component = part->string();
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos || component.find('\\') != std::string::npos ||
        component.find('\0') != std::string::npos) {
      broken();
    }
    ++below;
  }
  if (below == 0 || below > max_components) broken();
  if (joined.lexically_normal() != joined) broken();
}

void check_name(std::string_view text) {
  if (model_cache::check_repo_id(text)) check_contained(text, 2);
  if (model_cache::check_repo_file_name(text)) check_contained(text, text.size());
  if (model_cache::check_hub_tag("etag", text)) {
    check_contained(text, 1);
    if (text.size() > 128) broken();
  }
}

void check_listing(std::string_view text) {
  auto info = model_cache::HubModelInfo::from_slice(text);
  if (!info) {
    (void)info.error().message();
    return;
  }
  for (const auto& file : info->siblings) {
    if (model_cache::check_repo_file_name(file.rfilename)) {
      check_contained(file.rfilename, file.rfilename.size());
    }
  }
  if (info->sha && model_cache::check_hub_tag("sha", *info->sha)) check_contained(*info->sha, 1);
}

// The input split at its first line break: a commit and a tag, each given under each name the
// Hub client reads.
void check_file_tags(std::string_view text) {
  const std::size_t line = text.find('\n');
  const std::string first(text.substr(0, line));
  const std::string second(line == std::string_view::npos ? text : text.substr(line + 1));
  const vornek::llm::HttpHeaders answers[] = {
      {{"x-repo-commit", first}, {"etag", second}},
      {{"x-repo-commit", first}, {"x-linked-etag", second}, {"etag", "e"}},
  };
  for (const auto& headers : answers) {
    auto tags = model_cache::hub_file_tags(headers);
    if (!tags) continue;
    if (tags->commit != first || tags->etag.find('"') != std::string::npos) broken();
    check_contained(tags->commit, 1);
    check_contained(tags->etag, 1);
  }
}

// Lower-cased ASCII, for comparing URLs as their parser normalises scheme and host.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The input as the Location of the Hub's redirect: a target the client would send the token to
// must be on the Hub's own scheme, host and port.
void check_redirect(std::string_view text) {
  const std::string asked = "https://hub.example/org/m/resolve/main/f.bin";
  const vornek::llm::HttpHeaders headers = {{"location", std::string(text)}};
  const std::optional<std::string> target = model_cache::hub_redirect_target(302, headers, asked);
  if (!target) return;
  (void)model_cache::is_https_downgrade(asked, *target);
  if (!vornek::llm::url_within_base(*target, "https://hub.example")) return;
  // "https://hub.example", then no port or port 443 (in whatever digits), then the path.
  constexpr std::string_view kOrigin = "https://hub.example";
  const std::string lower = ascii_lower(*target);
  if (!lower.starts_with(kOrigin)) broken();
  std::string_view rest = std::string_view(lower).substr(kOrigin.size());
  if (rest.starts_with(':')) {
    const std::size_t slash = rest.find('/');
    std::string_view port = rest.substr(1, slash == std::string_view::npos ? slash : slash - 1);
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port != "443") broken();
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  if (!rest.starts_with('/')) broken();
}

// The canonical text of a read Content-Range: what the value must come down to.
std::string canonical(const model_cache::ContentRange& read) {
  std::string text = "bytes ";
  text += read.range ? std::to_string(read.range->first) + "-" + std::to_string(read.range->second)
                     : "*";
  text += "/";
  text += read.size ? std::to_string(*read.size) : "*";
  return text;
}

// `text` with what the reader may ignore taken away: the unit's case, blanks at the end and
// leading zeros of every run of digits.
std::string normalised(std::string_view text) {
  std::string lowered = ascii_lower(text.substr(0, 6));
  lowered += text.substr(std::min<std::size_t>(6, text.size()));
  while (!lowered.empty() && (lowered.back() == ' ' || lowered.back() == '\t')) lowered.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const bool digit = lowered[i] >= '0' && lowered[i] <= '9';
    const bool run_start = i == 0 || lowered[i - 1] < '0' || lowered[i - 1] > '9';
    const bool more = i + 1 < lowered.size() && lowered[i + 1] >= '0' && lowered[i + 1] <= '9';
    if (digit && lowered[i] == '0' && more && (run_start || out.back() == '\x01')) {
      out += '\x01';  // a dropped zero, so that the next digit knows the run began with zeros
      continue;
    }
    out += lowered[i];
  }
  std::erase(out, '\x01');
  return out;
}

// A number of the input's bytes, past the text the other checks read.
std::uint64_t number_at(std::string_view text, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && at + i < text.size(); ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
  }
  return value;
}

// What the reader accepts is a range that runs forwards inside the file and that the value
// spells exactly; and every such range, written canonically, reads back as itself.
void check_content_range(std::string_view text) {
  if (const auto read = model_cache::parse_content_range(text)) {
    if (!read->range && !read->size) broken();
    if (read->range && read->range->first > read->range->second) broken();
    if (read->range && read->size && read->range->second >= *read->size) broken();
    if (normalised(text) != canonical(*read)) broken();
  }
  std::uint64_t first = number_at(text, 0);
  std::uint64_t last = number_at(text, 8);
  const std::uint64_t size = number_at(text, 16);
  if (first > last) std::swap(first, last);
  model_cache::ContentRange written{std::pair(first, last), std::nullopt};
  const auto exact = [](const model_cache::ContentRange& range) {
    const auto read = model_cache::parse_content_range(canonical(range));
    if (!read || read->range != range.range || read->size != range.size) broken();
  };
  exact(written);
  if (last < size) {
    written.size = size;
    exact(written);
  }
  if (size > 0) exact(model_cache::ContentRange{std::nullopt, size});
}

}  // namespace fuzz_hub_names

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_hub_names::check_name(text);
  fuzz_hub_names::check_listing(text);
  fuzz_hub_names::check_file_tags(text);
  fuzz_hub_names::check_redirect(text);
  fuzz_hub_names::check_content_range(text);
  return 0;
}
