// Runs a fuzz target once over every file of its seed corpus, for compilers
// without libFuzzer. Usage: fuzz_<name> CORPUS_DIR...
// Exits 1 when nothing was replayed (no directory given, a directory missing or unreadable,
// or no file in any of them), so that a lost corpus fails its test instead of passing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        std::filesystem::directory_iterator files(argv[i], ec);
        if (ec) {
            std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[i], ec.message().c_str());
            continue;
        }
        for (const auto& entry : files) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %d inputs\n", count);
    if (count == 0) {
        std::fprintf(stderr, "no input replayed\n");
        return 1;
    }
    return 0;
}
