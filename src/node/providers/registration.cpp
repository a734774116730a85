/*
 * Runs the registration functions of the provider classes, the provider enumerations and the
 * helper exports, one after another. The calls pass nothing to each other and no result is read,
 * so anything an earlier step leaves for a later one is state the registration functions keep
 * themselves. The sequence below is therefore the one place where their relative order is set.
 */
#include "node/areas.hpp"
#include "node/peer_http/client.hpp"
#include "node/providers/api_protocol.hpp"
#include "node/providers/audio_handles.hpp"
#include "node/providers/base.hpp"
#include "node/providers/candle_embed.hpp"
#include "node/providers/candle_llm.hpp"
#include "node/providers/capability_providers.hpp"
#include "node/providers/chat_provider_classes.hpp"
#include "node/providers/custom_provider.hpp"
#include "node/providers/decorator_classes.hpp"
#include "node/providers/defaults.hpp"
#include "node/providers/diffusion.hpp"
#include "node/providers/embedding_model_classes.hpp"
#include "node/providers/fal_provider.hpp"
#include "node/providers/llamacpp_provider.hpp"
#include "node/providers/middleware.hpp"
#include "node/providers/mistralrs.hpp"
#include "node/providers/model.hpp"
#include "node/providers/provider_enums.hpp"
#include "node/providers/provider_helpers.hpp"
#include "node/providers/speech_to_text.hpp"
#include "node/providers/tract_embed.hpp"
#include "node/providers/tts_provider.hpp"
#include "node/providers/typed_tool.hpp"

namespace vornek::node::providers_area {

// A new provider class takes effect through a call added here. Keep the existing order when adding
// one, since the functions take no arguments that would show a dependency between them.
void register_providers_area() {
  providers::register_provider_enumerations();
  peer_http::register_http_peer_client();
  providers::register_candle_llm_classes();
  providers::register_middleware_classes();
  providers::register_openrouter_perplexity_classes();
  providers::register_typed_tool();
  // Independent of the transcription classes below: it declares its own class and commits that
  // class's single block.
  providers::register_whisper_cpp_provider_class();
  providers::register_api_protocol_class();
  providers::register_candle_embed_class();
  providers::register_openai_compat_provider_class();
  providers::register_transcription_classes();
  providers::register_tts_backend_classes();
  providers::register_codec_music_handle_classes();
  providers::register_embedding_model_classes();
  providers::register_capability_provider_classes();
  providers::register_fal_provider_classes();
  // Split over separate calls, with the model export between declaration and block. The
  // speech-to-text and embedding code also calls declare_class before it opens a ClassBlock.
  providers::register_tts_provider_declaration();
  providers::register_tts_model_export();
  providers::register_tts_provider_block();
  providers::register_xai_provider_class();
  providers::register_llm_provider_defaults_class();
  providers::register_groq_azure_classes();
  providers::register_embed_provider_class();
  providers::register_model_class();
  providers::register_model_mistralrs_block();
  // Instantiates the same register_class template as register_embed_provider_class above, with
  // another result type for `embed`.
  providers::register_tract_embed_model_class();
  providers::register_cohere_provider_class();
  providers::register_custom_provider_class();
  providers::register_vendor_provider_classes();
  providers::register_provider_defaults_classes();
  providers::register_provider_helper_exports();
  providers::register_llamacpp_classes();
  providers::register_together_provider_class();
  providers::register_wrapper_model_classes();
  providers::register_anthropic_provider_class();
  providers::register_diffusion_classes();
  providers::register_fireworks_provider_class();
  providers::register_mistralrs_classes();
}

}  // namespace vornek::node::providers_area
