#pragma once
// The check for a customer's name that a provider puts into the host its key is sent to (an
// Azure resource, a Bedrock region): only ASCII letters, digits and '-', so that the name stays
// one label of the vendor's host. A dot, slash, '@', '#' or blank would move the request, and
// the key with it, to another host.

#include <string_view>

namespace vornek::llm {

//! Whether `text` is one DNS label: 1 to 63 ASCII letters, digits and '-', the first and last
//! not '-'. An empty name would leave the vendor's domain itself as the host.
constexpr bool is_host_label_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

}  // namespace vornek::llm
