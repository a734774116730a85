/*
 * Parses the text straight into the map; the included codec headers cover keys and descriptors.
 */
#include "peer/remote_refs.hpp"

#include "codec/uuid_key.hpp"
#include "core/remote_ref_codec.hpp"

namespace vornek::peer {

std::expected<RemoteRefs, codec::CodecError> read_remote_refs(std::string_view text) {
  return codec::from_text<RemoteRefs>(text);
}

}  // namespace vornek::peer
