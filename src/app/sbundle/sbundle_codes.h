// The status codes of a support-bundle request (kept in the worker record and carried by every
// status reply) and the application status written into the agent's metrics page.
#pragma once

#include <cstdint>

namespace zem::Korvel {

enum SbundleState : uint32_t {
    SBUNDLE_NO_REQUEST = 1,            // also: a status or cancel request for another generate id
    SBUNDLE_UPLOADED_FILE_SERVER = 2,  // success
    SBUNDLE_UPLOADED_MANAGER = 3,      // success
    SBUNDLE_ACCEPTED = 5,              // waiting for the worker
    SBUNDLE_COLLECTING = 6,            // also the code of the reply that accepts a request
    SBUNDLE_UPLOADING = 7,
    SBUNDLE_CANCEL_REQUESTED = 8,
    SBUNDLE_CANCELLED = 11,
    SBUNDLE_UPLOAD_FAILED = 12,
    SBUNDLE_COLLECT_FAILED = 13,
    SBUNDLE_COLLECT_TIMED_OUT = 14,
    SBUNDLE_PARSE_FAILED = 20,  // reply only
    SBUNDLE_BUSY = 21,          // reply only
    SBUNDLE_COLLECT_EXIT_4_63 = 22,
    SBUNDLE_COLLECT_EXIT_64 = 23,
    SBUNDLE_COLLECT_EXIT_68 = 24,
    SBUNDLE_COLLECT_EXIT_70 = 25,
    SBUNDLE_UPLOAD_EXIT_4 = 26,
    SBUNDLE_COLLECT_EXIT_27 = 27,
};

// States 5 to 8: while the record holds one, a new generation request is refused.
inline bool IsActiveSbundleState(uint32_t state) {
    return state >= SBUNDLE_ACCEPTED && state <= SBUNDLE_CANCEL_REQUESTED;
}

// The state that a failed collect script's exit status (non-zero, or -1 from the runner) leaves.
inline uint32_t CollectExitToState(int exitStatus) {
    switch (exitStatus) {
        case 124:
            return SBUNDLE_COLLECT_TIMED_OUT;
        case 4:
        case 63:
            return SBUNDLE_COLLECT_EXIT_4_63;
        case 64:
            return SBUNDLE_COLLECT_EXIT_64;
        case 68:
            return SBUNDLE_COLLECT_EXIT_68;
        case 70:
            return SBUNDLE_COLLECT_EXIT_70;
        case 27:
            return SBUNDLE_COLLECT_EXIT_27;
        default:
            return SBUNDLE_COLLECT_FAILED;
    }
}

// The state that a failed upload script's exit status leaves.
inline uint32_t UploadExitToState(int exitStatus) {
    return exitStatus == 4 ? SBUNDLE_UPLOAD_EXIT_4 : SBUNDLE_UPLOAD_FAILED;
}

}  // namespace zem::Korvel
