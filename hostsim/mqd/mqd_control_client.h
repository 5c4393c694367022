// The far end's side of the message-queue daemon's control socket: a blocking client that a test or
// the simulated management plane uses to see what the agent's clients send and to send them records.
// One thread at a time per object; it owns its connection.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/pmq/wire_format.h"

namespace zem::hostsim {

class MqdControlClient {
  public:
    MqdControlClient() = default;
    ~MqdControlClient();
    MqdControlClient(const MqdControlClient&) = delete;
    MqdControlClient& operator=(const MqdControlClient&) = delete;

    // Connects to the control socket at `path`; false with `error` set when nothing listens there.
    bool Connect(const std::string& path, std::string* error);
    // Becomes the far end: from now on every record a client sends (first the ones the daemon kept)
    // can be read with NextSent. False when the daemon does not answer.
    bool Attach();
    // Delivers `record` to the clients of `appType`; the number reached, or -1 on a failure.
    int Inject(const std::string& appType, const pmq::Record& record);
    // Closes the clients of `appType`; their number, or -1 on a failure.
    int CloseApp(const std::string& appType);
    // The registered clients; false on a failure.
    bool List(std::vector<pmq::ClientInfo>* out);
    // The next record a client sent, waiting at most `timeoutMs`; false on time-out or failure.
    bool NextSent(pmq::SentRecord* out, int timeoutMs);

  private:
    // Sends one request and reads frames until the answer of kind `answer` arrives.
    bool Request(pmq::FrameKind kind, const std::string& body, pmq::FrameKind answer, pmq::Frame* out);
    // Reads one frame; records pushed by the daemon go to sent_.
    bool ReadOne(pmq::Frame* out, int timeoutMs);

    int fd_ = -1;
    std::deque<pmq::SentRecord> sent_;
};

}  // namespace zem::hostsim
