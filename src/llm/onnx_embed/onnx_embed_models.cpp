/*
 * Holds the fixed table of embedding models and looks rows up by name. Each row ties a model name
 * to a repository, the ONNX file inside it, any further files that model needs, the vector width
 * and a flag chosen by kFirst or kMean. The table is constant and built at compile time, so both
 * functions hand out views into it instead of copies, and callers may keep them for the life of
 * the program. A new model needs a new row and a larger array size; the lookup itself stays as it
 * is.
 */
#include "llm/onnx_embed/onnx_embed_models.hpp"

#include <array>

#include "common/ascii_case.hpp"

namespace vornek::llm::onnx_embed {

namespace {

constexpr std::array<std::string_view, 2> kBgeM3Extra = {"onnx/model.onnx_data",
                                                         "onnx/Constant_7_attr__value"};
// For a model file at the repository root: MultilingualE5Large pairs model.onnx with this name. It
// is not interchangeable with the next constant, which differs only in the folder.
constexpr std::array<std::string_view, 1> kModelData = {"model.onnx_data"};
// Used by EmbeddingGemma300M, whose model file lies under onnx/.
constexpr std::array<std::string_view, 1> kOnnxModelData = {"onnx/model.onnx_data"};

// Names for the bool that ends each row. The flag cannot be derived from the width: BGEBaseENV15
// and AllMpnetBaseV2 both have 768, yet the first takes kFirst and the second kMean. A row whose
// name adds Q to another's has the same width and flag as that row, though its repository may
// differ, as with AllMiniLML6V2 and AllMiniLML6V2Q.
constexpr bool kFirst = true;
constexpr bool kMean = false;

// clang-format off
constexpr std::array<TractModelInfo, 44> kModels = {{
    {"AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", {}, 384, kMean},
    {"AllMiniLML6V2Q", "Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", {}, 384, kMean},
    {"AllMiniLML12V2", "Xenova/all-MiniLM-L12-v2", "onnx/model.onnx", {}, 384, kMean},
    {"AllMiniLML12V2Q", "Xenova/all-MiniLM-L12-v2", "onnx/model_quantized.onnx", {}, 384, kMean},
    {"AllMpnetBaseV2", "Xenova/all-mpnet-base-v2", "onnx/model.onnx", {}, 768, kMean},
    {"BGEBaseENV15", "Xenova/bge-base-en-v1.5", "onnx/model.onnx", {}, 768, kFirst},
    {"BGEBaseENV15Q", "Qdrant/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 768, kFirst},
    {"BGELargeENV15", "Xenova/bge-large-en-v1.5", "onnx/model.onnx", {}, 1024, kFirst},
    {"BGELargeENV15Q", "Qdrant/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 1024, kFirst},
    {"BGESmallENV15", "Xenova/bge-small-en-v1.5", "onnx/model.onnx", {}, 384, kFirst},
    {"BGESmallENV15Q", "Qdrant/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 384, kFirst},
    {"NomicEmbedTextV1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx", {}, 768, kMean},
    {"NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", {}, 768, kMean},
    {"NomicEmbedTextV15Q", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx", {}, 768, kMean},
    {"ParaphraseMLMiniLML12V2", "Xenova/paraphrase-multilingual-MiniLM-L12-v2", "onnx/model.onnx", {}, 384, kMean},
    {"ParaphraseMLMiniLML12V2Q", "Qdrant/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q", "model_optimized.onnx", {}, 384, kMean},
    {"ParaphraseMLMpnetBaseV2", "Xenova/paraphrase-multilingual-mpnet-base-v2", "onnx/model.onnx", {}, 768, kMean},
    {"BGESmallZHV15", "Xenova/bge-small-zh-v1.5", "onnx/model.onnx", {}, 512, kFirst},
    {"BGELargeZHV15", "Xenova/bge-large-zh-v1.5", "onnx/model.onnx", {}, 1024, kFirst},
    {"BGEM3", "BAAI/bge-m3", "onnx/model.onnx", kBgeM3Extra, 1024, kFirst},
    {"ModernBertEmbedLarge", "lightonai/modernbert-embed-large", "onnx/model.onnx", {}, 1024, kMean},
    {"MultilingualE5Small", "Xenova/multilingual-e5-small", "onnx/model.onnx", {}, 384, kMean},
    {"MultilingualE5Base", "Xenova/multilingual-e5-base", "onnx/model.onnx", {}, 768, kMean},
    {"MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", kModelData, 1024, kMean},
    {"MxbaiEmbedLargeV1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx", {}, 1024, kFirst},
    {"MxbaiEmbedLargeV1Q", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model_quantized.onnx", {}, 1024, kFirst},
    {"GTEBaseENV15", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx", {}, 768, kFirst},
    {"GTEBaseENV15Q", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx", {}, 768, kFirst},
    {"GTELargeENV15", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx", {}, 1024, kFirst},
    {"GTELargeENV15Q", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model_quantized.onnx", {}, 1024, kFirst},
    {"ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", {}, 512, kMean},
    {"JinaEmbeddingsV2BaseCode", "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx", {}, 768, kMean},
    {"JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", {}, 768, kMean},
    {"EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx", kOnnxModelData, 768, kMean},
    {"SnowflakeArcticEmbedXS", "snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", {}, 384, kFirst},
    {"SnowflakeArcticEmbedXSQ", "snowflake/snowflake-arctic-embed-xs", "onnx/model_quantized.onnx", {}, 384, kFirst},
    {"SnowflakeArcticEmbedS", "snowflake/snowflake-arctic-embed-s", "onnx/model.onnx", {}, 384, kFirst},
    {"SnowflakeArcticEmbedSQ", "snowflake/snowflake-arctic-embed-s", "onnx/model_quantized.onnx", {}, 384, kFirst},
    {"SnowflakeArcticEmbedM", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx", {}, 768, kFirst},
    {"SnowflakeArcticEmbedMQ", "Snowflake/snowflake-arctic-embed-m", "onnx/model_quantized.onnx", {}, 768, kFirst},
    {"SnowflakeArcticEmbedMLong", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx", {}, 768, kFirst},
    {"SnowflakeArcticEmbedMLongQ", "snowflake/snowflake-arctic-embed-m-long", "onnx/model_quantized.onnx", {}, 768, kFirst},
    {"SnowflakeArcticEmbedL", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx", {}, 1024, kFirst},
    {"SnowflakeArcticEmbedLQ", "snowflake/snowflake-arctic-embed-l", "onnx/model_quantized.onnx", {}, 1024, kFirst},
}};
// clang-format on

}  // namespace

std::span<const TractModelInfo> tract_models() {
  // The span covers the whole array, 44 rows in table order. The array size has to match the rows
  // written: one row too many does not compile, but one too few leaves a value-initialized row at
  // the end that callers would see.
  return kModels;
}

// Compares the whole name, ignoring ASCII case only: "bgem3" finds BGEM3, while the repository id
// "BAAI/bge-m3" finds nothing. The scan stops at the first match, so two names differing only in
// case would hide the later row.
const TractModelInfo* find_tract_model(std::string_view name) {
  // Bound by reference so that the address returned below is that of the table's row; a copy would
  // be gone once the function returns.
  for (const auto& row : kModels) {
    if (common::equals_ascii_nocase(row.name, name)) return &row;
  }
  // An unknown name is reported by null alone, so the caller has to test the pointer before using
  // it.
  return nullptr;
}

}  // namespace vornek::llm::onnx_embed
