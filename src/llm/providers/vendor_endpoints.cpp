/*
 * Keeps a process-wide table of replacement base URLs by vendor name, guarded by one mutex.
 * base_url_of reads it through replaced_base_url and falls back to the fixed URL. Lookups return
 * copies, so a result stays valid when the table changes later.
 */
#include "llm/providers/vendor_endpoints.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace vornek::llm::vendor_endpoints {
namespace {

struct Replacements {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a std::string key.
  std::map<std::string, std::string, std::less<>> urls;
};

Replacements& replacements() {
  static Replacements table;
  return table;
}

}  // namespace

std::optional<std::string> replaced_base_url(std::string_view vendor) {
  Replacements& table = replacements();
  std::lock_guard lock(table.mutex);
  auto found = table.urls.find(vendor);
  if (found == table.urls.end()) return std::nullopt;
  return found->second;
}

std::string base_url_of(std::string_view vendor, std::string_view fixed) {
  auto replaced = replaced_base_url(vendor);
  return replaced ? std::move(*replaced) : std::string(fixed);
}

void replace_base_url(std::string_view vendor, std::optional<std::string> url) {
  Replacements& table = replacements();
  std::lock_guard lock(table.mutex);
  if (!url) {
    if (auto found = table.urls.find(vendor); found != table.urls.end()) table.urls.erase(found);
    return;
  }
  table.urls.insert_or_assign(std::string(vendor), std::move(*url));
}

}  // namespace vornek::llm::vendor_endpoints
