#include "tensor/torch_library.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../temp_dir.hpp"

namespace torch_library_test {

namespace fs = std::filesystem;
namespace t = vornek::tensor;

TEST(TorchLibrary, MissingOrForeignLibraryNamesThePathAndTheLoaderText) {
  const vornek::testing::TempDir dir("vornek-torch");
  const std::string absent = dir.file("vornek_torch.so").string();
  const std::string foreign = dir.file("foreign.so").string();
  std::ofstream(foreign) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string loader_text;
  };
  const Case cases[] = {
      {absent, "cannot open shared object file: No such file or directory"},
      {foreign, "invalid ELF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto api = t::open_torch_library(c.path);
    ASSERT_FALSE(api);
    const std::string& text = api.error().message();
    EXPECT_EQ(text.rfind("cannot load the libtorch library " + c.path + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.loader_text), std::string::npos) << text;
  }
}

// The default path sits beside the binary that holds the loader: the test executable here,
// the addon in Node.
TEST(TorchLibrary, DefaultPathIsBesideTheLoadedBinary) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(t::default_torch_library_path(), (self.parent_path() / "vornek_torch.so").string());
}

#ifdef VORNEK_TORCH_LIBRARY

// A library that does not open fails the test that asked (GoogleTest reports the exception)
// rather than handing it an interface that is not there.
t::TorchApi& api() {
  auto opened = t::open_torch_library(VORNEK_TORCH_LIBRARY);
  if (!opened) throw std::runtime_error(opened.error().message());
  return **opened;
}

TEST(TorchLibrary, OpensWithThreadsFromTheAffinityMaskAndMeasuresGemm) {
  t::TorchApi& torch = api();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(torch.threads().intra_op, CPU_COUNT(&set));
  EXPECT_EQ(torch.threads().inter_op, 1);
  // Debian's 1.13.1 package calls its headers' version 1.13.0.
  EXPECT_EQ(torch.version().rfind("1.13.", 0), 0u) << torch.version();
  // A second open gives the same interface: threads are set once per process.
  EXPECT_EQ(&api(), &torch);
  const auto gflops = torch.gemm_gflops(128, 8);
  ASSERT_TRUE(gflops) << gflops.error().message();
  EXPECT_GT(*gflops, 0.0);
  EXPECT_FALSE(torch.gemm_gflops(0, 1));
}

TEST(TorchVarStore, GetOrCreateChecksTheShapeAndFillsDeterministically) {
  t::TorchApi& torch = api();
  auto store = torch.new_var_store(42);
  const std::vector<std::int64_t> shape{2, 3};
  ASSERT_TRUE(store->get_or_create("layer.weight", shape, t::VarInit::uniform(-0.5, 0.5)));
  ASSERT_TRUE(
      store->get_or_create("layer.bias", std::vector<std::int64_t>{3}, t::VarInit::constant(0.25)));
  const auto first = store->values("layer.weight");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 6u);
  for (const float v : *first) {
    EXPECT_GE(v, -0.5f);
    EXPECT_LT(v, 0.5f);
  }
  // Asking again with the same shape keeps the values, whatever the fill asked for.
  ASSERT_TRUE(store->get_or_create("layer.weight", shape, t::VarInit::zeros()));
  EXPECT_EQ(*store->values("layer.weight"), *first);
  EXPECT_EQ(*store->values("layer.bias"), (std::vector<float>{0.25f, 0.25f, 0.25f}));
  EXPECT_EQ(store->size(), 2u);

  const auto other =
      store->get_or_create("layer.weight", std::vector<std::int64_t>{3, 2}, t::VarInit::zeros());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "variable 'layer.weight' has shape [2, 3], asked for with shape [3, 2]");
  EXPECT_EQ(store->size(), 2u);
  EXPECT_FALSE(store->values("absent"));

  // Another store from the same seed makes the same values; another seed, others.
  auto again = torch.new_var_store(42);
  ASSERT_TRUE(again->get_or_create("layer.weight", shape, t::VarInit::uniform(-0.5, 0.5)));
  EXPECT_EQ(*again->values("layer.weight"), *first);
  auto reseeded = torch.new_var_store(43);
  ASSERT_TRUE(reseeded->get_or_create("layer.weight", shape, t::VarInit::uniform(-0.5, 0.5)));
  EXPECT_NE(*reseeded->values("layer.weight"), *first);
}

#endif

}  // namespace torch_library_test
