/*
 * Sends framed requests over one Unix socket and blocks until the matching answer arrives. The
 * daemon may push sent records between a request and its answer, so Request sets those aside in
 * sent_, and NextSent drains that queue before it reads the socket again. Connect has to succeed
 * first: Request and ReadOne fail at once while fd_ is negative.
 */
#include "hostsim/mqd/mqd_control_client.h"

#include <unistd.h>

#include "platform/pmq/socket_io.h"

namespace zem::hostsim {

namespace {
constexpr int kAnswerTimeoutMs = 5000;
}

MqdControlClient::~MqdControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool MqdControlClient::Connect(const std::string& path, std::string* error) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = pmq::ConnectUnix(path, error, kAnswerTimeoutMs);
    return fd_ >= 0;
}

bool MqdControlClient::ReadOne(pmq::Frame* out, int timeoutMs) {
    std::string error;
    if (fd_ < 0 || !pmq::ReadFrame(fd_, out, timeoutMs, &error)) return false;
    return true;
}

bool MqdControlClient::Request(pmq::FrameKind kind, const std::string& body, pmq::FrameKind answer,
                               pmq::Frame* out) {
    if (fd_ < 0 || !pmq::WriteAll(fd_, pmq::EncodeFrame(kind, body), kAnswerTimeoutMs)) return false;
    // The time limit starts anew for each frame, so pushed records arriving in between can stretch
    // a request beyond 5000 ms.
    for (;;) {
        pmq::Frame f;
        if (!ReadOne(&f, kAnswerTimeoutMs)) return false;
        if (f.kind == pmq::FrameKind::kSent) {
            pmq::SentRecord s;
            std::string error;
            if (!pmq::DecodeSent(f.body, &s, &error)) return false;
            sent_.push_back(std::move(s));
            continue;
        }
        if (f.kind != answer) return false;
        *out = std::move(f);
        return true;
    }
}

bool MqdControlClient::Attach() {
    pmq::Frame f;
    int32_t rc = -1;
    // rc is compared only after DecodeInt has filled it; an answer other than 0 counts as a
    // refusal.
    return Request(pmq::FrameKind::kAttach, "", pmq::FrameKind::kResult, &f) && pmq::DecodeInt(f.body, &rc) &&
           rc == 0;
}

int MqdControlClient::Inject(const std::string& appType, const pmq::Record& record) {
    pmq::Frame f;
    int32_t n = -1;
    if (!Request(pmq::FrameKind::kInject, pmq::EncodeInject(appType, record), pmq::FrameKind::kResult, &f) ||
        !pmq::DecodeInt(f.body, &n)) {
        // A result of 0 differs from -1: the daemon did answer, but counted no client.
        return -1;
    }
    return n;
}

int MqdControlClient::CloseApp(const std::string& appType) {
    pmq::Frame f;
    int32_t n = -1;
    if (!Request(pmq::FrameKind::kCloseApp, pmq::EncodeText(appType), pmq::FrameKind::kResult, &f) ||
        !pmq::DecodeInt(f.body, &n)) {
        return -1;
    }
    return n;
}

bool MqdControlClient::List(std::vector<pmq::ClientInfo>* out) {
    pmq::Frame f;
    return Request(pmq::FrameKind::kList, "", pmq::FrameKind::kClients, &f) &&
           pmq::DecodeClients(f.body, out);
}

bool MqdControlClient::NextSent(pmq::SentRecord* out, int timeoutMs) {
    // Queued records were read earlier than whatever the socket still holds, so taking them first
    // keeps arrival order. In that case timeoutMs is not used.
    if (sent_.empty()) {
        pmq::Frame f;
        std::string error;
        if (!ReadOne(&f, timeoutMs) || f.kind != pmq::FrameKind::kSent) return false;
        pmq::SentRecord s;
        if (!pmq::DecodeSent(f.body, &s, &error)) return false;
        sent_.push_back(std::move(s));
    }
    *out = std::move(sent_.front());
    sent_.pop_front();
    return true;
}

}  // namespace zem::hostsim
