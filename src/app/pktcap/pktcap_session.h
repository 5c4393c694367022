// The record of one packet-capture session, the result of a session operation and the result
// codes with their texts. Records live in PktCapApp's session table and are touched only under
// its session mutex.
#pragma once

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "app/pktcap/pktcap_exporter.h"
#include "app/pktcap/pktcap_uploader.h"
#include "proto/packetcapture.pb.h"

namespace zem::Korvel {

enum PktCapErrorCode : uint32_t {
    PKTCAP_OK = 0,
    PKTCAP_GENERAL_ERROR = 1,
    PKTCAP_INVALID_SESSION_ID = 12,
    PKTCAP_MISSING_CAP_DURATION = 13,
    PKTCAP_MISSING_CAP_MODE = 14,
    PKTCAP_MISSING_CAP_TYPE = 15,
    PKTCAP_MISSING_CAP_VALUE = 16,
    PKTCAP_MISSING_STREAM_ADDRESS = 17,
    PKTCAP_UNKNOWN_CAP_MODE = 18,
    PKTCAP_UNKNOWN_CAP_TYPE = 19,
    PKTCAP_MAX_SESSIONS = 20,
    PKTCAP_SESSION_NOT_FOUND = 21,
    PKTCAP_NOT_SUPPORTED = 22,
    PKTCAP_LAUNCH_FAILED = 23,
    PKTCAP_FILE_TRANSFER_ERROR = 24,
    PKTCAP_UNKNOWN_DIRECTION = 25,
    PKTCAP_UNKNOWN_STAGE = 28,
};

// The text of a result code; empty for a code without one.
std::string ErrorCodeToString(uint32_t code);

// Session and result states.
enum PktCapState : uint32_t {
    PKTCAP_STATE_RUNNING = 0,
    PKTCAP_STATE_CAPTURED = 1,  // for a result: capture ended, or the stop/upload was accepted
    PKTCAP_STATE_COMPLETED = 2,
    PKTCAP_STATE_FAILED = 3,
};

struct PktCapResult {
    std::string sessionId;
    uint32_t state = PKTCAP_STATE_RUNNING;
    uint32_t errorCode = PKTCAP_OK;
    bool fileReady = false;
};

// One session of the table. Destroying a record of mode 1 wipes its upload token and
// thumbprint first.
struct PktCapSession {
    PktCapSession() = default;
    ~PktCapSession();
    PktCapSession(const PktCapSession&) = delete;
    PktCapSession& operator=(const PktCapSession&) = delete;

    boost::intrusive_ptr<PktcapExporter> exporter;
    boost::intrusive_ptr<PktcapUploader> uploader;
    tarvex::zem::packetcapture::PktCapRequestMsg request;
    std::string captureFile;
    std::string targetFile;
    uint32_t state = PKTCAP_STATE_RUNNING;
    std::string uploadToken;
    std::string repositoryServer;
    std::string repositoryPort;
    std::string repositoryThumbprint;
};

}  // namespace zem::Korvel
