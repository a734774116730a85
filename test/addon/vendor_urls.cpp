// Points a vendor's fixed base URL at a fake server, so the classes that take no base URL of
// their own (the presets, Azure, Bedrock, the embedding models, fal's hosts) reach it through
// their ordinary construction.
//
//   overrideVendorBaseUrl(vendor, url)  -> undefined; url null or undefined removes the override
//
// vendor is a provider id ("openai", "groq", "azure", "bedrock", ...) or "fal-queue" /
// "fal-direct"; for Azure and Bedrock the URL stands for the whole host the resource or region
// would form. Providers read it when they are built.
#include <optional>
#include <string>

#include "common/try.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "napi/module_register.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace vendor_urls_test {

napi::Result<napi_value> js_override_vendor_base_url(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(vendor, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(url, napi::from_napi<std::optional<std::string>>(env, call->args[1]));
  llm::vendor_endpoints::replace_base_url(*vendor, std::move(*url));
  return nullptr;
}

}  // namespace vendor_urls_test

void register_vendor_url_exports() {
  napi::register_function_export("overrideVendorBaseUrl",
                                 napi::js_callback<vendor_urls_test::js_override_vendor_base_url>);
}

}  // namespace vornek::test
