#pragma once
// The `remote_refs` member of a peer's answer to a sub-workflow call: the session references that
// the child run left on that peer, each by its registry key, described by a RemoteRefDescriptor.
// Over HTTP it is a JSON object whose keys are the keys' UUID text, in any of the four forms.

#include <expected>
#include <map>
#include <string_view>

#include "codec/error.hpp"
#include "common/uuid.hpp"
#include "core/remote_ref_descriptor.hpp"

namespace vornek::peer {

//! Descriptors by registry key.
using RemoteRefs = std::map<common::Uuid, core::RemoteRefDescriptor>;

//! Reads the member's value from JSON text. A key that is no UUID fails with "UUID parsing
//! failed: " and the fault; two keys naming one reference (in two forms or cases) leave the
//! later descriptor. Failures end with " at line L column C".
std::expected<RemoteRefs, codec::CodecError> read_remote_refs(std::string_view text);

}  // namespace vornek::peer
