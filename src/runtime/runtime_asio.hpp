#pragma once
// Access to the runtime's io_context, for the few translation units that use Asio directly.

#include <asio/io_context.hpp>

#include "runtime/runtime.hpp"

namespace vornek::runtime {

asio::io_context& io_context(Runtime& runtime);

}  // namespace vornek::runtime
