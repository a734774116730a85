#pragma once
// Forward declarations of the content-store types.

namespace vornek::llm {

struct ContentBody;
struct ContentHint;
struct ContentMetadata;
class ContentStream;
class ContentStore;
class InMemoryContentStore;
class LocalFileContentStore;
class CustomContentStore;
class CustomContentStoreBuilder;

}  // namespace vornek::llm
