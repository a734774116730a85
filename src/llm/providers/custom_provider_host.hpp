#pragma once
// CustomProviderHost: the object that does a custom provider's work: its identity, completion,
// streaming, embedding and the thirteen capability operations. The JavaScript subclass bridge and
// the OpenAI-compatible protocol host of the presets implement it.
//
// An operation the host does not supply fails with LlmError::Unsupported "CustomProvider::{name}
// not implemented", at once and without looking at its request; the two optional getters answer
// null. The host is shared by reference count and called from any runtime thread at once. Each
// operation is a lazy coroutine taking its request by value; the caller keeps the host alive
// until the awaitable has ended (the custom provider's frames hold it).

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/compute/compute_requests.hpp"
#include "llm/embedding_response.hpp"
#include "llm/llm_error.hpp"
#include "llm/media/media_results.hpp"
#include "llm/media/voice_handle.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class HttpClient;

class CustomProviderHost {
 public:
  template <class T>
  using Outcome = runtime::Awaitable<std::expected<T, LlmError>>;

  virtual ~CustomProviderHost() = default;

  virtual std::string provider_id() const = 0;
  virtual std::string model_id() const = 0;
  //! The setting the completion side forwards as its shared setting; null by default.
  virtual std::shared_ptr<const ModelSharedSetting> shared_setting() const { return nullptr; }
  //! The transport the completion side reports; null by default.
  virtual std::shared_ptr<HttpClient> http_client() const { return nullptr; }
  virtual Outcome<ModelResponse> complete(ModelRequest request) = 0;
  virtual Outcome<std::unique_ptr<CompletionStream>> stream(ModelRequest request) = 0;
  virtual Outcome<EmbeddingResponse> embed(std::vector<std::string> texts);

  // The capability operations, in their declaration order.
  virtual Outcome<AudioResult> text_to_speech(SpeechRequest request);
  virtual Outcome<AudioResult> generate_music(MusicRequest request);
  virtual Outcome<AudioResult> generate_sfx(MusicRequest request);
  virtual Outcome<VoiceHandle> clone_voice(VoiceCloneRequest request);
  virtual Outcome<std::vector<VoiceHandle>> list_voices();
  virtual Outcome<void> delete_voice(VoiceHandle voice);
  virtual Outcome<ImageResult> generate_image(ImageRequest request);
  virtual Outcome<ImageResult> upscale_image(UpscaleRequest request);
  virtual Outcome<VideoResult> text_to_video(VideoRequest request);
  virtual Outcome<VideoResult> image_to_video(VideoRequest request);
  virtual Outcome<TranscriptionResult> transcribe(TranscriptionRequest request);
  virtual Outcome<ThreeDResult> generate_3d(ThreeDRequest request);
  virtual Outcome<ImageResult> remove_background(BackgroundRemovalRequest request);
};

}  // namespace vornek::llm
