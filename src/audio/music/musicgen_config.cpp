/*
 * Describes the MusicGen and AudioGen networks as data: preset sizes, the rules a configuration
 * must meet, the layer sequence of the audio codec, and the name and shape of each tensor a
 * checkpoint should hold. The layer builders assign each layer its position, and the tensor lists
 * turn that position into a name, so the order of pushes is part of the checkpoint format. The
 * checks must pass before layers are built, since the builders divide and shift by the configured
 * values without testing them; musicgen_tensors runs the checks itself.
 */
#include "audio/music/musicgen_config.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>

namespace vornek::audio::music {

namespace {

using tensor::TensorError;
using Kind = EncodecLayer::Kind;

// Sets what differs between the presets and leaves the other fields at their defaults. The
// feed-forward width follows from the hidden one: 1024 gives 4096.
MusicGenDecoderConfig musicgen_decoder(std::int64_t hidden, std::int64_t heads,
                                       std::int64_t layers) {
  MusicGenDecoderConfig c;
  c.hidden_size = hidden;
  c.num_attention_heads = heads;
  c.ffn_dim = 4 * hidden;
  c.num_hidden_layers = layers;
  return c;
}

// The residual blocks of one level: the dilation grows from block to block.
void encodec_residuals(const EncodecConfig& c, std::int64_t width,
                       std::vector<EncodecLayer>& layers) {
  // With a growth rate of 2 and three blocks the dilations are 1, 2 and 4, so each block looks
  // further along the signal than the one before. A count of zero adds no layer.
  std::int64_t dilation = 1;
  for (std::int64_t j = 0; j < c.num_residual_layers; ++j) {
    EncodecLayer l;
    l.kind = Kind::Residual;
    // Taken before the push, so it is the layer's own position in the list.
    l.index = static_cast<std::int64_t>(layers.size());
    const std::int64_t narrow = width / c.compress;
    l.conv = {.in = width, .out = narrow, .kernel = c.residual_kernel_size, .dilation = dilation};
    // A kernel of one brings the narrowed channels back to `width`, so the block's output has as
    // many channels as its input. With width 64 and compress 2, the channels go 64, 32, 64.
    l.back = {.in = narrow, .out = width, .kernel = 1};
    layers.push_back(l);
    dilation *= c.dilation_growth_rate;
  }
}

// The convolution defaults to an empty one for layers without weights. Those still take an index,
// which shifts the names of all the layers after them.
void encodec_push(std::vector<EncodecLayer>& layers, Kind kind, EncodecConv conv = {}) {
  EncodecLayer l;
  l.kind = kind;
  l.index = static_cast<std::int64_t>(layers.size());
  l.conv = conv;
  layers.push_back(l);
}

void encodec_push_lstm(const EncodecConfig& c, std::int64_t width,
                       std::vector<EncodecLayer>& layers) {
  EncodecLayer l;
  l.kind = Kind::Lstm;
  l.index = static_cast<std::int64_t>(layers.size());
  // One width serves as input and hidden size, so the layer leaves the channel count unchanged.
  l.lstm_width = width;
  l.lstm_layers = c.num_lstm_layers;
  layers.push_back(l);
}

// The widest level: the filters doubled once per resampling step.
std::int64_t encodec_top_width(const EncodecConfig& c) {
  // 64 filters and four ratios give 64 << 4 = 1024. check_encodec_config bounds both operands,
  // which keeps the shift in range.
  return c.num_filters << c.upsampling_ratios.size();
}

void encodec_conv_tensors(const std::string& scope, const EncodecConv& conv,
                          std::vector<tensor::TensorSpec>& out) {
  // A transposed convolution stores its weight as [in, out, kernel], a plain one as [out, in,
  // kernel]. Weight normalisation keeps one magnitude per entry of the first dimension in weight_g
  // and the directions in weight_v. Going from 1024 to 512 channels with kernel 16, the transposed
  // form has weight_g [1024, 1, 1], weight_v [1024, 512, 16] and bias [512]: the bias follows the
  // output in both forms.
  const std::int64_t first = conv.transposed ? conv.in : conv.out;
  const std::int64_t second = conv.transposed ? conv.out : conv.in;
  out.push_back({scope + ".conv.weight_g", {first, 1, 1}});
  out.push_back({scope + ".conv.weight_v", {first, second, conv.kernel}});
  out.push_back({scope + ".conv.bias", {conv.out}});
}

void encodec_stack_tensors(std::string_view stack, const std::vector<EncodecLayer>& layers,
                           std::vector<tensor::TensorSpec>& out) {
  for (const EncodecLayer& l : layers) {
    // The index counts every layer of the stack, weightless ones included, so the numbers in the
    // names have gaps where an activation sits.
    const std::string scope = fmt::format("{}.layers.{}", stack, l.index);
    switch (l.kind) {
      case Kind::Conv:
      case Kind::TransposedConv:
        encodec_conv_tensors(scope, l.conv, out);
        break;
      case Kind::Residual:
        // The two convolutions are children 1 and 3 of the block, the narrowing one first.
        encodec_conv_tensors(scope + ".block.1", l.conv, out);
        encodec_conv_tensors(scope + ".block.3", l.back, out);
        break;
      case Kind::Lstm:
        for (std::int64_t n = 0; n < l.lstm_layers; ++n) {
          // PyTorch stacks the LSTM's four gate matrices along the first dimension, hence 4 ×
          // width rows. Input and hidden widths are equal here, so both weights have the same
          // shape; each of the two also has its own bias.
          const std::int64_t gates = 4 * l.lstm_width;
          out.push_back({fmt::format("{}.lstm.weight_ih_l{}", scope, n), {gates, l.lstm_width}});
          out.push_back({fmt::format("{}.lstm.weight_hh_l{}", scope, n), {gates, l.lstm_width}});
          out.push_back({fmt::format("{}.lstm.bias_ih_l{}", scope, n), {gates}});
          out.push_back({fmt::format("{}.lstm.bias_hh_l{}", scope, n), {gates}});
        }
        break;
      case Kind::Elu:
        break;
    }
  }
}

// Gives the refusals in this file one error kind, the shape error, with only the text differing.
std::expected<void, TensorError> refuse(std::string text) {
  return std::unexpected(TensorError::shape(std::move(text)));
}

// Pairs a value with its field name for the message. The name is a view, which suits the string
// literals passed below.
struct NamedSize {
  std::string_view name;
  std::int64_t value;
};

std::expected<void, TensorError> check_positive(std::string_view model,
                                                std::initializer_list<NamedSize> sizes) {
  // Stops at the first bad value, so the order of the list decides which one is named, for example
  // "EnCodec kernel_size must be > 0 (got 0)".
  for (const NamedSize& s : sizes) {
    if (s.value <= 0)
      return refuse(fmt::format("{} {} must be > 0 (got {})", model, s.name, s.value));
  }
  return {};
}

}  // namespace

std::expected<void, TensorError> check_musicgen_decoder_config(const MusicGenDecoderConfig& d) {
  // Comes first because the head count is a divisor further down: a zero has to be refused before
  // the remainder is taken.
  if (auto ok = check_positive("MusicGen decoder", {{"hidden_size", d.hidden_size},
                                                    {"num_attention_heads", d.num_attention_heads},
                                                    {"ffn_dim", d.ffn_dim},
                                                    {"vocab_size", d.vocab_size},
                                                    {"num_codebooks", d.num_codebooks}});
      !ok) {
    return ok;
  }
  // Zero is accepted for both, unlike the sizes above: a decoder without layers is still described
  // consistently by the tensor list.
  if (d.num_hidden_layers < 0 || d.max_position_embeddings < 0) {
    return refuse(fmt::format(
        "MusicGen decoder num_hidden_layers ({}) and max_position_embeddings ({}) must not be "
        "negative",
        d.num_hidden_layers, d.max_position_embeddings));
  }
  if (d.hidden_size % d.num_attention_heads != 0) {
    return refuse(fmt::format("MusicGen decoder hidden_size {} does not split into {} heads",
                              d.hidden_size, d.num_attention_heads));
  }
  // Codes travel as 32-bit ids, and the tables add the start token's row past the vocabulary.
  if (d.vocab_size >= std::numeric_limits<std::uint32_t>::max()) {
    return refuse(
        fmt::format("MusicGen decoder vocab_size {} does not fit the 32-bit codes", d.vocab_size));
  }
  if (d.decoder_start_token_id < 0 ||
      d.decoder_start_token_id > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(fmt::format("MusicGen decoder_start_token_id {} does not fit in 32 bits",
                              d.decoder_start_token_id));
  }
  // The start token is looked up like a code: the tables hold one row past the vocabulary.
  if (d.decoder_start_token_id > d.vocab_size) {
    return refuse(fmt::format(
        "MusicGen decoder_start_token_id {} is past the {} rows of the token embeddings",
        d.decoder_start_token_id, d.vocab_size + 1));
  }
  return {};
}

// The order of the checks matters: later ones divide by the growth rate, the running hop and other
// values that earlier ones have shown to be positive.
std::expected<void, TensorError> check_encodec_config(const EncodecConfig& c) {
  if (auto ok = check_positive("EnCodec", {{"audio_channels", c.audio_channels},
                                           {"hidden_size", c.hidden_size},
                                           {"num_filters", c.num_filters},
                                           {"kernel_size", c.kernel_size},
                                           {"last_kernel_size", c.last_kernel_size},
                                           {"residual_kernel_size", c.residual_kernel_size},
                                           {"dilation_growth_rate", c.dilation_growth_rate},
                                           {"compress", c.compress},
                                           {"num_lstm_layers", c.num_lstm_layers},
                                           {"codebook_size", c.codebook_size},
                                           {"codebook_dim", c.codebook_dim},
                                           {"num_codebooks", c.num_codebooks}});
      !ok) {
    return ok;
  }
  if (c.num_residual_layers < 0) {
    return refuse(fmt::format("EnCodec num_residual_layers must not be negative (got {})",
                              c.num_residual_layers));
  }
  // Past 30 levels the widest one overflows long before any memory could hold it.
  if (c.upsampling_ratios.empty() || c.upsampling_ratios.size() > 30) {
    return refuse(fmt::format("EnCodec needs 1 to 30 upsampling ratios (got {})",
                              c.upsampling_ratios.size()));
  }
  // Each residual block dilates its kernel by the growth rate once more than the one before:
  // the widest reach must stay a convolution's size, not overflow into a negative padding.
  std::int64_t reach = c.residual_kernel_size;
  // A growth rate of 1 never widens the reach, so the loop is skipped however many layers are
  // configured. For kernel 3, rate 2 and three layers the reach goes 3, 6, 12.
  for (std::int64_t j = 1; j < c.num_residual_layers && c.dilation_growth_rate > 1; ++j) {
    // Compares with the limit divided by the factor, so the product is tested without being
    // computed and the multiplication below stays within 31 bits.
    if (reach > std::numeric_limits<std::int32_t>::max() / c.dilation_growth_rate) {
      return refuse(
          fmt::format("EnCodec residual dilations grow past 2^31 samples over {} residual layers",
                      c.num_residual_layers));
    }
    reach *= c.dilation_growth_rate;
  }
  std::int64_t hop = 1;
  for (const std::int64_t ratio : c.upsampling_ratios) {
    if (ratio <= 0) return refuse(fmt::format("EnCodec upsampling ratio {} must be > 0", ratio));
    // The same division guard. `hop` starts at 1 and is multiplied only by positive ratios, so it
    // is never zero here.
    if (ratio > std::numeric_limits<std::int32_t>::max() / hop) {
      return refuse("EnCodec upsampling ratios multiply past 2^31 samples a frame");
    }
    hop *= ratio;
  }
  // Shifts the limit down instead of the filters up, which bounds encodec_top_width without
  // overflowing. With four ratios the largest accepted num_filters is 134217727. The cap of 30
  // ratios above keeps the shift count valid for a 32-bit value.
  if (c.num_filters > (std::numeric_limits<std::int32_t>::max() >> c.upsampling_ratios.size())) {
    return refuse(fmt::format("EnCodec num_filters {} is too wide for {} levels", c.num_filters,
                              c.upsampling_ratios.size()));
  }
  // The narrowest residual block works at num_filters / compress channels.
  if (c.num_filters < c.compress) {
    return refuse(fmt::format("EnCodec num_filters {} leaves no channel after compress {}",
                              c.num_filters, c.compress));
  }
  if (c.codebook_dim != c.hidden_size) {
    return refuse(
        fmt::format("EnCodec codebook_dim {} must equal hidden_size {}: the quantiser "
                    "has no projection",
                    c.codebook_dim, c.hidden_size));
  }
  return {};
}

// Samples produced per code frame. Ratios 8, 5, 4 and 2 give 320; an empty list gives 1. The
// product is not guarded here: check_encodec_config is what bounds it.
std::int64_t EncodecConfig::hop_length() const {
  std::int64_t hop = 1;
  for (const std::int64_t ratio : upsampling_ratios) hop *= ratio;
  return hop;
}

std::vector<EncodecLayer> encodec_decoder_layers(const EncodecConfig& c) {
  std::vector<EncodecLayer> layers;
  // Starts at the widest level and halves once per ratio. With four ratios and F filters the
  // widths are 16F, 8F, 4F, 2F and F, each division exact because the start is F shifted left.
  std::int64_t width = encodec_top_width(c);
  encodec_push(layers, Kind::Conv, {.in = c.hidden_size, .out = width, .kernel = c.kernel_size});
  encodec_push_lstm(c, width, layers);
  for (const std::int64_t ratio : c.upsampling_ratios) {
    encodec_push(layers, Kind::Elu);
    // The stride multiplies the time length by the ratio, and the kernel spans two strides so that
    // neighbouring outputs overlap. Ratio 8 gives stride 8 and kernel 16.
    encodec_push(
        layers, Kind::TransposedConv,
        {.in = width, .out = width / 2, .kernel = 2 * ratio, .stride = ratio, .transposed = true});
    width /= 2;
    encodec_residuals(c, width, layers);
  }
  encodec_push(layers, Kind::Elu);
  // num_filters stands in for `width`, which has come back to that value after the last halving.
  encodec_push(layers, Kind::Conv,
               {.in = c.num_filters, .out = c.audio_channels, .kernel = c.last_kernel_size});
  return layers;
}

std::vector<EncodecLayer> encodec_encoder_layers(const EncodecConfig& c) {
  std::vector<EncodecLayer> layers;
  // The mirror of the decoder: the width starts at num_filters and doubles per ratio, and the LSTM
  // comes after the levels instead of before them.
  std::int64_t width = c.num_filters;
  encodec_push(layers, Kind::Conv, {.in = c.audio_channels, .out = width, .kernel = c.kernel_size});
  // Downsampling by the decoder's ratios, last first.
  for (auto ratio = c.upsampling_ratios.rbegin(); ratio != c.upsampling_ratios.rend(); ++ratio) {
    // The residual blocks run at the level's width before the strided convolution doubles it, the
    // reverse of the decoder, where they follow the resampling. Exchanging the two would change
    // both the shapes and the indices in the tensor names.
    encodec_residuals(c, width, layers);
    encodec_push(layers, Kind::Elu);
    encodec_push(layers, Kind::Conv,
                 {.in = width, .out = 2 * width, .kernel = 2 * *ratio, .stride = *ratio});
    width *= 2;
  }
  encodec_push_lstm(c, width, layers);
  encodec_push(layers, Kind::Elu);
  encodec_push(layers, Kind::Conv,
               {.in = width, .out = c.hidden_size, .kernel = c.last_kernel_size});
  return layers;
}

MusicGenConfig MusicGenConfig::musicgen(MusicGenVariant variant) {
  MusicGenConfig c;
  c.text_encoder = T5Config::t5_base();
  // Each size gives heads of 64 values: 1024 / 16, 1536 / 24 and 2048 / 32. The codec stays at its
  // default settings for all three.
  switch (variant) {
    case MusicGenVariant::Small:
      c.decoder = musicgen_decoder(1024, 16, 24);
      break;
    case MusicGenVariant::Medium:
      c.decoder = musicgen_decoder(1536, 24, 48);
      break;
    case MusicGenVariant::Large:
      c.decoder = musicgen_decoder(2048, 32, 48);
      break;
  }
  return c;
}

MusicGenConfig MusicGenConfig::audiogen() {
  MusicGenConfig c;
  c.text_encoder = T5Config::t5_base();
  c.audio_codec.sampling_rate = 16000;
  // These ratios multiply to 320 samples a frame, which at 16000 Hz makes 50 frames a second. The
  // decoder below has the same size as MusicGen's Medium.
  c.audio_codec.upsampling_ratios = {8, 5, 4, 2};
  c.audio_codec.target_bandwidths = {1.5};
  c.decoder = musicgen_decoder(1536, 24, 48);
  return c;
}

std::expected<void, TensorError> check_musicgen_config(const MusicGenConfig& config) {
  // Both parts are checked on their own before they are compared, so the mismatch message below
  // speaks only of counts that are valid in themselves.
  if (auto ok = check_musicgen_decoder_config(config.decoder); !ok) return ok;
  if (auto ok = check_encodec_config(config.audio_codec); !ok) return ok;
  if (config.audio_codec.num_codebooks != config.decoder.num_codebooks) {
    return refuse(fmt::format("EnCodec decodes {} codebooks, the decoder predicts {}",
                              config.audio_codec.num_codebooks, config.decoder.num_codebooks));
  }
  // d_model is the only text encoder size checked here; it is the input width of the projection to
  // the decoder.
  return check_positive("T5 encoder", {{"d_model", config.text_encoder.d_model}});
}

std::vector<tensor::TensorSpec> encodec_tensors(const EncodecConfig& c) {
  std::vector<tensor::TensorSpec> out;
  // Encoder first, then decoder, then codebooks. The configuration is not checked here, so the
  // caller must have done it.
  encodec_stack_tensors("encoder", encodec_encoder_layers(c), out);
  encodec_stack_tensors("decoder", encodec_decoder_layers(c), out);
  for (std::int64_t i = 0; i < c.num_codebooks; ++i) {
    // One row per code. check_encodec_config requires codebook_dim to equal hidden_size, so a row
    // has the channel count that the decoder's first convolution takes in.
    out.push_back(
        {fmt::format("quantizer.layers.{}.codebook.embed", i), {c.codebook_size, c.codebook_dim}});
  }
  return out;
}

std::vector<tensor::TensorSpec> musicgen_tensors(const MusicGenConfig& config) {
  // A refused configuration gives an empty list and loses the reason; check_musicgen_config called
  // directly returns it. The test also protects the layer builders below from a zero divisor or an
  // oversized shift.
  if (!check_musicgen_config(config)) return {};
  std::vector<tensor::TensorSpec> out;
  for (const tensor::TensorSpec& t : t5_tensors(config.text_encoder)) {
    out.push_back({"text_encoder." + t.name, t.shape});
  }
  for (const tensor::TensorSpec& t : encodec_tensors(config.audio_codec)) {
    out.push_back({"audio_encoder." + t.name, t.shape});
  }
  const MusicGenDecoderConfig& d = config.decoder;
  const std::int64_t h = d.hidden_size;
  const std::string decoder = "decoder.model.decoder.";
  for (std::int64_t k = 0; k < d.num_codebooks; ++k) {
    // One row more than the output heads have: the start token can be fed in as a code, but no
    // head can predict it.
    out.push_back({fmt::format("{}embed_tokens.{}.weight", decoder, k), {d.vocab_size + 1, h}});
  }
  for (std::int64_t i = 0; i < d.num_hidden_layers; ++i) {
    const std::string layer = fmt::format("{}layers.{}.", decoder, i);
    // Each attention contributes four square projections and a two-tensor norm, six in all. Two
    // attentions, two feed-forward weights and the final norm make 16 tensors a layer, or 384 for
    // the 24 layers of Small. No bias is listed for the projections or the feed-forward weights.
    for (const std::string_view attention : {"self_attn", "encoder_attn"}) {
      for (const std::string_view projection : {"k_proj", "v_proj", "q_proj", "out_proj"}) {
        out.push_back({fmt::format("{}{}.{}.weight", layer, attention, projection), {h, h}});
      }
      out.push_back({fmt::format("{}{}_layer_norm.weight", layer, attention), {h}});
      out.push_back({fmt::format("{}{}_layer_norm.bias", layer, attention), {h}});
    }
    // Linear weights are stored as [out, in], so the widening fc1 has ffn_dim rows and fc2 the
    // reverse.
    out.push_back({layer + "fc1.weight", {d.ffn_dim, h}});
    out.push_back({layer + "fc2.weight", {h, d.ffn_dim}});
    out.push_back({layer + "final_layer_norm.weight", {h}});
    out.push_back({layer + "final_layer_norm.bias", {h}});
  }
  out.push_back({decoder + "layer_norm.weight", {h}});
  out.push_back({decoder + "layer_norm.bias", {h}});
  for (std::int64_t k = 0; k < d.num_codebooks; ++k) {
    // The heads hang directly under "decoder.", outside the "decoder.model.decoder." prefix that
    // the embeddings and layers share.
    out.push_back({fmt::format("decoder.lm_heads.{}.weight", k), {d.vocab_size, h}});
  }
  // The projection exists only when the widths differ. T5-base states are 768 wide, so a 1024-wide
  // decoder has a [1024, 768] weight and a bias of 1024; with equal widths neither name is
  // expected.
  if (config.text_encoder.d_model != h) {
    out.push_back({"enc_to_dec_proj.weight", {h, config.text_encoder.d_model}});
    out.push_back({"enc_to_dec_proj.bias", {h}});
  }
  return out;
}

}  // namespace vornek::audio::music
