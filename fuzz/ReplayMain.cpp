// The fuzz targets as plain programs: every file named on the command line, or found in a folder
// named there (in sorted order), goes once through the target. The test suite runs them over
// the seed corpus and the committed reproducers, so a fault once found stays fixed. The slowest
// input is named with its CPU time, which a shared machine measures better than the clock.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::exists(arg)) {
      inputs.push_back(arg);
    } else {
      fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  double slowest = 0;
  std::filesystem::path slowestInput;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (getenv("FUZZ_REPLAY_VERBOSE")) fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    const std::clock_t start = std::clock();
    // As libFuzzer does, an empty input is a valid pointer too: the targets may hand it to
    // functions that want one.
    static const uint8_t nothing = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &nothing : bytes.data(), bytes.size());
    const double ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (ms >= slowest) {
      slowest = ms;
      slowestInput = path;
    }
  }
  printf("%zu inputs replayed; slowest %.0f ms CPU: %s\n", inputs.size(), slowest, slowestInput.c_str());
  return 0;
}
