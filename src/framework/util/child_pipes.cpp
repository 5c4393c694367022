#include "framework/util/child_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "framework/util/quiet_write.h"
#include "platform/compat/brakuser_compat.h"

namespace Util {

namespace {

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

SpawnFailure SpawnWithPipes(const std::vector<std::string>& args, SpawnedChild* child, int* errorCode) {
    std::fflush(stdin);
    std::fflush(stdout);
    std::fflush(stderr);

    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    auto closeAll = [&]() {
        for (int* p : {errPipe, outPipe, inPipe}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
        *errorCode = errno;
        closeAll();
        return SpawnFailure::Pipe;
    }

    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const char* const envp[] = {"PYTHONIOENCODING=utf-8", nullptr};
    const int fdMap[3] = {inPipe[0], outPipe[1], errPipe[1]};
    int pid = -1;
    // An empty vector names no program: the library refuses the null path.
    BrakuserStatus status = BrakuserCompat_ForkExec(args.empty() ? nullptr : args[0].c_str(), argv.data(),
                                                    envp, -1, fdMap, 3, -1, -1, 0, &pid);
    if (status != BRAKUSER_STATUS_OK) {
        *errorCode = status;
        closeAll();
        return SpawnFailure::Fork;
    }
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    child->pid = pid;
    child->in = inPipe[1];
    child->out = outPipe[0];
    child->err = errPipe[0];
    return SpawnFailure::None;
}

ChildPipes::ChildPipes(const SpawnedChild& child, const std::string& input, std::string* outText,
                       std::string* errText, std::function<void(int)> onFeedError, size_t readChunk)
    : in_(child.in),
      out_(child.out),
      err_(child.err),
      input_(input),
      outText_(outText),
      errText_(errText),
      onFeedError_(std::move(onFeedError)),
      readChunk_(readChunk == 0 ? 1 : readChunk) {
    for (int fd : {in_, out_, err_}) {
        if (fd != -1) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (input_.empty()) CloseFd(in_);
}

ChildPipes::~ChildPipes() {
    CloseAll();
}

void ChildPipes::CloseAll() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
}

void ChildPipes::Pump(int timeoutMs) {
    struct pollfd pfds[3];
    int* owners[3];
    nfds_t n = 0;
    if (in_ != -1) {
        owners[n] = &in_;
        pfds[n++] = {in_, POLLOUT, 0};
    }
    for (int* fd : {&out_, &err_}) {
        if (*fd == -1) continue;
        owners[n] = fd;
        pfds[n++] = {*fd, POLLIN, 0};
    }
    if (poll(n > 0 ? pfds : nullptr, n, timeoutMs) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (pfds[i].revents == 0) continue;
        if (owners[i] == &in_) {
            Feed();
        } else {
            Drain(*owners[i], owners[i] == &out_ ? outText_ : errText_);
        }
    }
}

void ChildPipes::Feed() {
    while (in_ != -1 && written_ < input_.size()) {
        ssize_t n = WriteWithoutSigpipe(in_, input_.data() + written_, input_.size() - written_);
        if (n > 0) {
            written_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        const int error = n < 0 ? errno : EIO;
        if (onFeedError_) onFeedError_(error);
        break;
    }
    CloseFd(in_);
}

void ChildPipes::Drain(int& fd, std::string* text) {
    char buf[4096];
    const size_t chunk = readChunk_ < sizeof(buf) ? readChunk_ : sizeof(buf);
    for (;;) {
        ssize_t n = read(fd, buf, chunk);
        if (n > 0) {
            if (text != nullptr) text->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        CloseFd(fd);  // end of data, or a pipe that cannot be read any more
        return;
    }
}

pid_t PollChild(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = waitpid(pid, status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

pid_t WaitChild(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = waitpid(pid, status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace Util
