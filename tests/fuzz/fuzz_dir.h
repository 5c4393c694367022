// Test support for the fuzz targets: the target's own directory (a TempDir in the process's own
// folder, temp_dir.h), made on first use and removed with its files at exit, so that no run
// leaves anything in the system's temporary directory.
#pragma once

#include <errno.h>

#include <string>

#include "tests/fixtures/temp_dir.h"

namespace zem::test_support {

inline const std::string& FuzzDir() {
    static const TempDir dir(std::string("fuzz-") + program_invocation_short_name);
    static const std::string path = dir.path().string();
    return path;
}

}  // namespace zem::test_support
