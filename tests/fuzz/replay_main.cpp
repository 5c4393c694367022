// Runs a fuzz target once over every file of its seed corpus, for compilers without libFuzzer.
// One driver holds every target (cmake/ZemTargets.cmake renames each target's entry point).
// Usage: zem_fuzz_replay fuzz_<name> CORPUS_DIR...
// Exits 2 for a target it does not have, 1 when nothing was replayed (no directory given, a
// directory missing or unreadable, or no file in any of them), so that a lost corpus fails its
// test instead of passing.
#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The entry point of the target `name`; null when the driver has none of that name.
int (*ZemFuzzReplayTarget(const char* name))(const uint8_t*, size_t);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zem_fuzz_replay fuzz_<name> CORPUS_DIR...\n");
        return 2;
    }
    int (*const target)(const uint8_t*, size_t) = ZemFuzzReplayTarget(argv[1]);
    if (target == nullptr) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    // The target's own files go to a folder named after it (fuzz_dir.h), as with libFuzzer.
    program_invocation_short_name = argv[1];
    int count = 0;
    for (int i = 2; i < argc; ++i) {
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
            target(bytes.data(), bytes.size());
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
