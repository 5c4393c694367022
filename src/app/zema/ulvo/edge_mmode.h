// Maintenance mode on an edge (or public-cloud gateway) node. Every MaintenanceModeConfigMsg the
// agent stores passes through EncodeMaintenanceModeConfigMsg, which turns it into the database's
// form (object type 116). On an edge node the same step carries the request out: the node's
// maintenance mode belongs to the local edge service (127.0.0.1:7441), so the encoder asks it
// with one HTTP PUT of "/api/v1/node/maintenance-mode" and answers the manager itself.
//
// Threads: the exchange is synchronous on the thread that saves the message ("hostSyncTaskThread")
// and holds no lock; connect, write and each read are bounded by the settings' times. The pure
// pieces below (request text, status line, response split) are safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "proto/switching.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::zema {

class VekMessageSender;

// The edge service's address, the bounds of the exchange and the node test. Set before any save
// runs (tests point it at their own service and node kind); read without a lock afterwards.
struct EdgeServiceSettings {
    std::string host = "127.0.0.1";
    std::string port = "7441";
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds ioTimeout{10000};
    // A longer response is cut here; its state is judged from what was kept.
    size_t maxResponseBytes = 64 * 1024;
    // Whether this node's maintenance mode belongs to the edge service; null: the node type
    // (edge or public-cloud gateway).
    std::function<bool()> isEdgeNode;
};
EdgeServiceSettings& EdgeMaintenanceSettings();

// The database form's mode for a request's setting: 0 -> 1, 1 -> 2, 2 -> 3, any other -> 0.
int DbMmodeFromSetting(int setting);
// The PUT's body for a database mode: enter (2, 3), leave (1), else empty.
std::string EdgeMaintenanceBody(int dbMode);
// The whole request for a database mode, headers and body, as it goes on the wire.
std::string EdgeMaintenanceRequest(int dbMode, const std::string& host, const std::string& port);

// The status line without its CR LF: a version word, then an unsigned decimal code. False when
// either is missing or the code is no number of at most nine digits (`code` is then 0).
bool ParseEdgeStatusLine(const std::string& line, unsigned& code);

// A response as read: the status line, the header lines up to the empty line (each without its
// CR LF; stops at the end of the bytes when the headers do not end) and the body after it.
struct EdgeResponse {
    std::string statusLine;
    std::vector<std::string> headers;
    std::string body;
};
EdgeResponse SplitEdgeResponse(const std::string& bytes);

// What a 200 response's body says: "enabled" is looked for first, then "disabled".
enum class EdgeBodyState { kEnabled, kDisabled, kNeither };
EdgeBodyState ReadEdgeBodyState(const std::string& body);

// Fills `target` from `request`. -1 without the request's host id (the key: logged 44093, no
// edge action, no reply); else 0, whatever the edge action gave. `sender` (null: the agent
// application) takes the edge node's reply.
int EncodeMaintenanceModeConfigMsg(const tarvex::zem::switching::MaintenanceModeConfigMsg& request,
                                   tarvex::zem::tarndb::MaintenanceModeConfigMsg& target,
                                   const std::string& correlationId, const std::string& replyTo,
                                   VekMessageSender* sender = nullptr);

// The exchange with the edge service. 0 when it answered 200 with a body naming a state (the
// manager got that state), -1 otherwise: no connection (44102) or a status other than 200
// (44101) send no reply; a body naming neither state sends the failed reply (8702).
int SendActionToEdgeService(int dbMode, const tarvex::zem::switching::MaintenanceModeConfigMsg& request,
                            const std::string& correlationId, const std::string& replyTo,
                            VekMessageSender* sender = nullptr);

// Sends the MaintenanceModeConfigResultMsg of an edge node: the state (1 enabled, 3 not) with
// result 0, or, when `failed`, result 8702 and no state.
void SendEdgeMaintenanceModeReply(const tarvex::zem::switching::MaintenanceModeConfigMsg& request,
                                  const std::string& correlationId, const std::string& replyTo, bool enabled,
                                  bool failed, VekMessageSender* sender = nullptr);

}  // namespace zem::zema
