// The data path's answers to live-trace sessions (GlimraApp's data-path handler).
#include <system_error>

#include "app/glimra/glimra_app.h"
#include "framework/logger.h"
#include "framework/proto_text.h"

#define GL_LOG(level) ZEM_LOG(::zem::level, "glimra")

namespace zem::Korvel {

namespace gl = tarvex::zem::glimra;
using tarvex::zem::UuidMsg;

namespace {

unsigned long Hex(uint64_t id) {
    return static_cast<unsigned long>(id);
}

// Sets the transport-node id of `msg` to this host's when the data path left it unset.
template <typename M>
void Stamp(M* msg, const UuidMsg& tn, bool haveTn) {
    if (haveTn && !msg->has_transport_node_id()) *msg->mutable_transport_node_id() = tn;
}

}  // namespace

void GlimraApp::OnDpMessage(const google::protobuf::Message& msg) {
    const auto* envelope = dynamic_cast<const gl::GlimraMsg*>(&msg);
    if (envelope == nullptr) return;
    // A request echoed by the data path would carry the upload token: the masked form is shown.
    GL_LOG(LOG_LEVEL_DEBUG).put("Dump LcpDpMsg: %s", ProtoMsgToLogString(*envelope, 2, 0).c_str());
    if (!running_) return;
    if (envelope->has_response()) {
        HandleDpResponse(envelope->response());
    } else if (envelope->has_status()) {
        HandleDpStatus(envelope->status());
    } else if (envelope->has_invalidation()) {
        HandleDpInvalidation(envelope->invalidation());
    } else if (envelope->has_barrier()) {
        HandleDpBarrier(envelope->barrier());
    } else if (envelope->has_onboard()) {
        HandleDpOnboard(envelope->onboard());
    }
}

int GlimraApp::HandleDpResponse(const gl::GlimraResponseMsg& in) {
    gl::GlimraResponseMsg response = in;
    UuidMsg tn;
    const bool haveTn = GetTransportNodeUuid(&tn);
    if (!response.has_trace_response()) {
        if (response.has_count_response()) {
            Stamp(response.mutable_count_response(), tn, haveTn);
            return Publish(response, kResponseTypeId);
        }
        if (response.has_datapath_stats_response()) {
            Stamp(response.mutable_datapath_stats_response(), tn, haveTn);
            return Publish(response, kResponseTypeId);
        }
        return 0;
    }
    if (response.trace_response().observations_size() == 0) return 0;
    gl::GlimraObservationMsg obs = response.trace_response().observations(0);
    Stamp(&obs, tn, haveTn);
    const uint64_t id = obs.metadata().session_id();
    std::lock_guard<std::mutex> lock(tableMutex_);
    Slot* slot = FindSessionSlot(id, obs.metadata().secondary(), false);
    if (slot != nullptr && *slot) {
        (*slot)->observations.push_back(std::move(obs));
    } else {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07003").put("Session 0x%lx not found", Hex(id));
    }
    return 0;
}

int GlimraApp::HandleDpStatus(const gl::GlimraStatusMsg& status) {
    const uint64_t id = status.metadata().session_id();
    Joins joins;
    int rc = -1;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        Slot* slot = FindSessionSlot(id, status.metadata().secondary(), false);
        if (slot == nullptr || !*slot) {
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07003").put("Session 0x%lx not found", Hex(id));
            return -1;
        }
        if (!SetReplyPayload(**slot, status)) {
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07004").put("Failed to realize response message");
            ReleaseSession(*slot, joins);
        } else {
            rc = SendReply(**slot);
            if (rc != 0) {
                GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Failed to send msg to MP: %d", rc);
            } else {
                GL_LOG(LOG_LEVEL_INFO).put("Session 0x%lx has status sent", Hex(id));
            }
            (*slot)->statusSent = true;
            if (rc != 0) ReleaseSession(*slot, joins);
        }
    }
    Join(joins);
    return rc;
}

int GlimraApp::HandleDpInvalidation(const gl::GlimraInvalidationMsg& invalidation) {
    const uint64_t id = invalidation.metadata().session_id();
    Joins joins;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        Slot* slot = FindSessionSlot(id, invalidation.metadata().secondary(), false);
        if (slot != nullptr && *slot) {
            ReleaseSession(*slot, joins);
        } else {
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07003").put("Session 0x%lx not found", Hex(id));
        }
    }
    Join(joins);
    return Publish(invalidation, kInvalidationTypeId);
}

int GlimraApp::HandleDpBarrier(const gl::GlimraBarrierMsg& in) {
    auto barrier = std::make_shared<gl::GlimraBarrierMsg>(in);
    UuidMsg tn;
    Stamp(barrier.get(), tn, GetTransportNodeUuid(&tn));
    const uint64_t id = barrier->metadata().session_id();
    std::shared_ptr<gl::GlimraResponseMsg> response;
    {
        std::unique_lock<std::mutex> lock(tableMutex_);
        Slot* slot = FindSessionSlot(id, barrier->metadata().secondary(), false);
        if (slot == nullptr || !*slot) {
            lock.unlock();
            return Publish(*barrier, kBarrierTypeId);
        }
        GlimraSession& session = **slot;
        if (!session.observations.empty()) {
            response = std::make_shared<gl::GlimraResponseMsg>();
            for (const gl::GlimraObservationMsg& obs : session.observations)
                *response->mutable_trace_response()->add_observations() = obs;
        }
        // Checked again while it fails (or before Init ran): a mended directory is used again.
        if (!session.server.empty() && !captureDirReady_)
            captureDirReady_ = PrepareGlimraCaptureDir(GetGlimraUploadTools().captureDir);
        if (!session.server.empty() && !captureDirReady_) {
            // A file in a directory that failed its check may be anyone's: it does not leave the host.
            GL_LOG(LOG_LEVEL_ERROR)
                .put("Capture directory %s failed its check, capture file of session 0x%lx not uploaded",
                     GetGlimraUploadTools().captureDir.c_str(), Hex(id));
            session.completed = true;
        } else if (session.server.empty()) {
            session.completed = true;
        } else if (session.uploader && session.waitingUploads.size() >= kMaxWaitingUploads) {
            // The results go on; only this barrier's file stays on the host.
            GL_LOG(LOG_LEVEL_ERROR)
                .put("Session 0x%lx has %zu uploads waiting, capture file %s not uploaded", Hex(id),
                     session.waitingUploads.size(), barrier->capture_file().c_str());
        } else {
            const std::string& file = barrier->capture_file();
            if (!GlimraSafePathPart(file)) {
                GL_LOG(LOG_LEVEL_ERROR)
                    .tag("errorCode:OPS07005")
                    .put("Failed to figure out pcap filename from barrier msg, session 0x%lx", Hex(id));
                return -1;
            }
            boost::intrusive_ptr<GlimraUploader> uploader(new GlimraUploader(
                GetGlimraUploadTools().captureDir + file, session.generateId, session.server, session.port,
                session.thumbprint,
                [this](const GlimraUploader::Barrier& b, const GlimraUploader::Response& r) {
                    return OnUploadDone(b, r);
                },
                barrier, response, GlimraManagerUri(id, session.generateId)));
            // One upload per session at a time: a later barrier's waits for the running one, and
            // starts when that one has completed (OnUploadDone).
            if (session.uploader) {
                session.waitingUploads.push_back(std::move(uploader));
                session.completed = false;
                GL_LOG(LOG_LEVEL_INFO)
                    .put("Session 0x%lx: upload of %s waits for the running one", Hex(id), file.c_str());
                return 0;
            }
            return StartUpload(session, std::move(uploader)) ? 0 : -1;
        }
    }
    if (response) {
        const int rc = Publish(*response, kResponseTypeId);
        if (rc != 0) return rc;
    }
    return Publish(*barrier, kBarrierTypeId);
}

int GlimraApp::OnUploadDone(const GlimraUploader::Barrier& barrier,
                            const GlimraUploader::Response& response) {
    if (!running_ || !barrier) return 0;
    const uint64_t id = barrier->metadata().session_id();
    const bool secondary = barrier->metadata().secondary();
    // Only the session's running upload speaks for it (an older one never completes it).
    auto runsFor = [&](Slot* slot) {
        return slot != nullptr && *slot && (*slot)->uploader && (*slot)->uploader->barrier() == barrier;
    };
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        Slot* slot = FindSessionSlot(id, secondary, false);
        if (slot == nullptr || !*slot) {
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07003").put("Session 0x%lx alraeady deleted", Hex(id));
        } else if (!runsFor(slot)) {
            GL_LOG(LOG_LEVEL_WARNING)
                .put("Session 0x%lx: an upload it no longer runs has completed", Hex(id));
        }
    }
    // Published while this upload still is the session's: a later barrier's results follow.
    int rc = 0;
    if (response) rc = Publish(*response, kResponseTypeId);
    if (rc == 0) rc = Publish(*barrier, kBarrierTypeId);
    std::lock_guard<std::mutex> lock(tableMutex_);
    Slot* slot = FindSessionSlot(id, secondary, false);
    if (!runsFor(slot)) return rc;
    // Called on the upload's thread, which ends right after: the sweep joins it. The next
    // waiting upload starts; the session is complete only when none waits.
    GlimraSession& session = **slot;
    orphans_.emplace_back(std::move(session.uploader), std::move(session.uploadThread));
    session.uploader.reset();
    bool started = false;
    while (!started && !session.waitingUploads.empty()) {
        boost::intrusive_ptr<GlimraUploader> next = std::move(session.waitingUploads.front());
        session.waitingUploads.pop_front();
        started = StartUpload(session, std::move(next));
    }
    session.completed = !started;
    return rc;
}

int GlimraApp::HandleDpOnboard(const gl::GlimraOnboardMsg& in) {
    gl::GlimraOnboardMsg onboard = in;
    UuidMsg tn;
    Stamp(&onboard, tn, GetTransportNodeUuid(&tn));
    if (!AddOnboardSession(onboard)) return -1;
    return Publish(onboard, kOnboardTypeId);
}

bool GlimraApp::AddOnboardSession(const gl::GlimraOnboardMsg& onboard) {
    const uint64_t id = onboard.metadata().session_id();
    auto session = std::make_unique<GlimraSession>();
    session->metadata.set_session_id(id);
    session->created = NowSeconds();
    session->statusSent = true;
    std::lock_guard<std::mutex> lock(tableMutex_);
    Slot* slot = FindSessionSlot(id, false, false);
    if (slot == nullptr) {
        if (table_.size() >= kMaxEntries) {
            GL_LOG(LOG_LEVEL_WARNING)
                .put("Session table is full (%zu), session 0x%lx refused", table_.size(), Hex(id));
            return false;
        }
        auto entry = std::make_unique<GlimraSessionEntry>();
        entry->primary = std::move(session);
        table_.emplace(id, std::move(entry));
    } else if (*slot) {
        GL_LOG(LOG_LEVEL_WARNING).put("Session 0x%lx exists", Hex(id));
        return false;
    } else {
        *slot = std::move(session);
    }
    GL_LOG(LOG_LEVEL_DEBUG).put("RPC response inserted for session 0x%lx", Hex(id));
    return true;
}

}  // namespace zem::Korvel
