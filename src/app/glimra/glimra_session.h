// One live-trace session and the table entry that holds up to two of them. Plain records: the
// live-trace application (glimra_app.h) reads and writes every field under its table lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "app/glimra/glimra_uploader.h"
#include "proto/glimra.pb.h"
#include "vekclient/message/pmq_message.h"

namespace zem::Korvel {

// A request session (made by a management-plane request; its reply is prepared and carries a
// content type) or an onboard session (made by the data path; its reply stays all zero and its
// status counts as sent). Frees the reply's header, routing key and payload when destroyed and
// overwrites the upload target's generate id and thumbprint. Its upload thread must have been
// taken out (and waited for elsewhere) before the session is destroyed.
struct GlimraSession {
    GlimraSession();
    ~GlimraSession();
    GlimraSession(const GlimraSession&) = delete;
    GlimraSession& operator=(const GlimraSession&) = delete;

    tarvex::zem::glimra::GlimraMetadataMsg metadata;  // the session id only
    int64_t created = 0;                              // seconds
    pmqClientMessage reply;
    bool statusSent = false;
    bool completed = false;
    std::vector<tarvex::zem::glimra::GlimraObservationMsg> observations;
    std::string generateId;
    std::string server;  // empty: nothing is uploaded
    uint32_t port = 0;
    std::string thumbprint;
    // The one upload that runs for the session (null: none), and the uploads of later barriers
    // that wait for it, oldest first, each started when the one before has completed.
    boost::intrusive_ptr<GlimraUploader> uploader;
    std::thread uploadThread;
    std::deque<boost::intrusive_ptr<GlimraUploader>> waitingUploads;

    uint64_t id() const { return metadata.session_id(); }
    bool isOnboard() const { return reply.messageType == 0; }
};

// The two sessions of one session id and the name from the request that made the entry.
struct GlimraSessionEntry {
    std::unique_ptr<GlimraSession> primary;
    std::unique_ptr<GlimraSession> secondary;
    std::string name;

    bool empty() const { return !primary && !secondary; }
};

}  // namespace zem::Korvel
