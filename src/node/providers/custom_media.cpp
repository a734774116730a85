#include "node/providers/custom_media.hpp"

namespace vornek::node::providers {

std::span<const CustomMediaMember> custom_media_members() { return {}; }

}  // namespace vornek::node::providers
