#include "llm/stores/file_store_urls.hpp"

namespace vornek::llm {

namespace {

bool is_unreserved_byte(unsigned char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

std::string_view trim_base_url(std::string_view base_url) noexcept {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

std::string encode_path_segment(std::string_view id) {
  // "." and ".." are dot segments to the URL parsers on the way (curl removes them before
  // sending); with their dots encoded they are plain names.
  const bool dot_segment = id == "." || id == "..";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (!dot_segment && is_unreserved_byte(byte)) {
      out += c;
    } else {
      append_percent_encoded(out, byte);
    }
  }
  return out;
}

}  // namespace vornek::llm
