// The host OS compatibility library: starting host commands with pipes to
// them, and the texts of its status codes. A C interface; every function may
// be called from any thread at once and keeps no state between calls.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A status of the library: 0 for success, otherwise an errno value.
typedef int BrakuserStatus;

enum { BRAKUSER_STATUS_OK = 0 };

// A command started by BrakuserCompat_POpen: its process id and the caller's
// end of the pipe to it (-1 once closed). The caller owns both: it closes the
// descriptor and reaps the child (or hands the handle to BrakuserCompat_PClose).
typedef struct BrakuserCompat_POpenHandle {
    int pid;
    int pipeFd;
} BrakuserCompat_POpenHandle;

// Starts "/bin/sh -c cmd". Mode "r" connects the command's standard output to
// the handle's descriptor (the caller reads it), mode "w" its standard input
// (the caller writes it); the command's other streams are the caller's own.
// The handle's descriptor is close-on-exec and blocking; the child gets no
// other descriptor of the caller. Returns 0 and fills the handle on success;
// otherwise an errno value (EINVAL for a null argument or another mode) and
// the handle is left with pid and pipeFd -1.
BrakuserStatus BrakuserCompat_POpen(const char* cmd, const char* mode, BrakuserCompat_POpenHandle* handle);

// Closes the handle's descriptor when it is open (and marks it -1), then waits
// for the child. Returns 0 and stores the command's exit status (0 to 255) in
// *exitStatus, or the raw wait status when the command did not exit normally
// (exitStatus may be null). Returns an errno value when waiting fails (ECHILD
// for a child that was reaped already) and stores -1.
BrakuserStatus BrakuserCompat_PClose(BrakuserCompat_POpenHandle* handle, int* exitStatus);

// Flags of BrakuserCompat_ForkExec, to be combined.
enum {
    // The child leads a process group of its own, whose id is its process id.
    BRAKUSER_FORKEXEC_NEW_PROCESS_GROUP = 1,
    // The child is sent SIGKILL when the THREAD that started it ends (the
    // kernel's parent-death signal: it follows the starting thread, not the
    // process), and ends before its program runs when the starting process is
    // already gone. Kept across the program's execution.
    BRAKUSER_FORKEXEC_KILL_WITH_PARENT = 2,
};

// Starts the program at path with the null-terminated argument vector and
// environment (a null envp gives an empty environment). fdMap[i] becomes
// descriptor i of the child for i below numFds (-1 leaves descriptor i closed,
// and so does fdMap[i] == i when the caller has no descriptor i open);
// no other descriptor of the caller reaches the child. workDirFd, when not -1,
// is a directory descriptor the child changes into; uid and gid must be -1 and
// flags a combination of the BRAKUSER_FORKEXEC_ flags above (any other bit is
// EINVAL). The child starts with no signal blocked
// and the default action for SIGPIPE. Returns 0 and stores the child's process
// id in *pid, or an errno value when the arguments are invalid, the process
// cannot be created or the program cannot be executed (the failed child is
// reaped then). The caller reaps a started child.
BrakuserStatus BrakuserCompat_ForkExec(const char* path, const char* const argv[], const char* const envp[],
                                       int workDirFd, const int* fdMap, int numFds, int uid, int gid,
                                       int flags, int* pid);

// Writes the text of a status into buf (at most len bytes with the
// terminating zero; 128 bytes always suffice) and returns buf. "Success" for
// 0, the system's text of the errno value otherwise.
const char* BrakuserStatus_CodeToString(BrakuserStatus status, char* buf, size_t len);

#ifdef __cplusplus
}
#endif
