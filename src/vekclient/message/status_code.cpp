#include "vekclient/message/status_code.h"

namespace zem {

const char* VekClientStatusCodeName(VekClientStatusCode code) {
    static const char* const kNames[] = {
        "ENOMEM",       "NO_SESSION",    "INVALID_COOKIE", "INVALID_ARGS",  "NULL_PTR",    "ERR_SEND",
        "INVALID_LEN",  "TCPNO_DELAY",   "CONNECT_FAIL",   "NON_BLOCKING",  "CLIENT_TYPE", "SOCKET_FLAGS",
        "INVALID_BSON", "REG_INIT",      "LISTEN_EXISTS",  "CLIENT_EXISTS", "NO_CLIENT",   "STARTED",
        "UNHEALTHY",    "NO_LISTENER",   "ERR_RECEIVE",    "STARTING_LOOP", "NUM_CLIENTS", "BAD_PAYLOAD",
        "NO_EVENTLOOP", "CREATE_CLIENT", "NO_CALLBACK",    "BAD_EPHM_PORT",
    };
    if (code <= -2000 && code >= -2027) return kNames[-2000 - code];
    if (code == -2100) return "GENERIC";
    if (code == -2101) return "EXCEPTION";
    return "UNKNOWN";
}

}  // namespace zem
