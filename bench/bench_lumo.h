// Benchmark support: the temporary folder and the "zemaLumo.py" helper of a benchmark program
// go at the program's exit, also after a failed step (exit(1)), so that a run leaves neither
// behind.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/zema/ulvo/lumo_handler.h"

namespace zem::bench_support {

// A fresh folder "/tmp/<prefix>-XXXXXX"; at exit the helper that `lumo` holds then (if any) is
// stopped and the folder removed. For one folder per program.
inline std::string FolderRemovedAtExit(const char* prefix, std::unique_ptr<zem::zema::LumoHandler>* lumo) {
    struct AtExit {
        std::string dir;
        std::unique_ptr<zem::zema::LumoHandler>* lumo = nullptr;
    };
    static AtExit state;
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    state.dir = tmpl;
    state.lumo = lumo;
    std::atexit([] {
        if (state.lumo != nullptr) state.lumo->reset();
        std::error_code ec;
        std::filesystem::remove_all(state.dir, ec);
    });
    return state.dir;
}

}  // namespace zem::bench_support
