// ZemUlvoDa::Connection: one Unix-socket connection to the discovery helper. It sends a
// request line ("FullSync" or "Updates") and collects the answer's lines up to "done". Lines
// longer than kMaxLineBytes, answers of more than kMaxAnswerLines lines or of more than
// kMaxAnswerBytes bytes (what the collected lines may hold), fail the request.
// Callbacks hold the connection weakly; after Close or while the Da stops they are dropped
// with a warning.
//
// Threads: the Da's dispatcher thread only.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/streambuf.hpp>

#include "platform/rpc/net/connection.h"
#include "platform/rpc/net/net_provider.h"

namespace ZemUlvoDa {

class Da;

enum class FetchSyncStatus { Success = 0, RwError = 1 };

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    static constexpr size_t kMaxAnswerLines = 2000000;
    // A full sync of a large host is a few megabytes.
    static constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;
    // The close reason given to the socket.
    static constexpr int kCloseReason = 3;

    using FetchCallback = std::function<void(FetchSyncStatus)>;

    explicit Connection(Da& da);
    ~Connection();  // logs "Connection destroyed"

    void Connect(zem::net::NetProvider& netProvider, const std::string& endpoint,
                 const zem::net::ConnectionOptions& options, std::function<void(bool)> callback);
    // Writes command + "\n" and collects the answer's lines into `lines` (which the caller keeps).
    void FetchSyncData(FetchCallback callback, std::list<std::string>& lines, const std::string& command);
    void ReadUntilNext(FetchCallback callback, std::list<std::string>& lines);
    void ReadUntilCallback(const boost::system::error_code& error, size_t bytesRead, FetchCallback callback,
                           std::list<std::string>& lines);
    void Close();

  private:
    std::shared_ptr<zem::net::Connection> netConnection_;
    std::shared_ptr<boost::asio::streambuf> readBuffer_;
    Da& da_;
    bool closing_ = false;
    // The bytes of the answer being read (its lines and their newlines).
    size_t answerBytes_ = 0;
};

}  // namespace ZemUlvoDa
