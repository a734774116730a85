/*
 * Drops a base URL's trailing slashes by narrowing the caller's view.
 */
#include "llm/stores/file_store_urls.hpp"

namespace vornek::llm {

std::string_view trim_base_url(std::string_view base_url) noexcept {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

}  // namespace vornek::llm
