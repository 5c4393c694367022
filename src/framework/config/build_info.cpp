#include "framework/config/build_info.h"

namespace zem {

const char* BuildInfo::c_str() {
    return "25145108";
}

}  // namespace zem
