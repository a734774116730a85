#include "node/registration.hpp"

#include "node/errors/error_classes.hpp"
#include "node/version.hpp"

namespace vornek::node {
namespace {

using AreaRegistration = void (*)();

// The order here is the order of the module's exports, and of the member blocks of classes
// that several areas extend. Each area adds its registration function at its place.
constexpr AreaRegistration kLoadOrder[] = {
    register_version_export,
    errors::register_error_class_hook,
};

}  // namespace

void register_all() {
  for (AreaRegistration area : kLoadOrder) area();
}

}  // namespace vornek::node
