#include "app/zemda/connection.h"

#include <istream>

#include "app/zemda/da.h"
#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

Connection::Connection(Da& da) : da_(da) {}

Connection::~Connection() {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Connection destroyed");
}

void Connection::Connect(zem::net::NetProvider& netProvider, const std::string& endpoint,
                         const zem::net::ConnectionOptions& options, std::function<void(bool)> callback) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Attempting Connection to PyD, endpoint %s", endpoint.c_str());
    std::shared_ptr<zem::net::Connection> conn;
    const auto ec = netProvider.GetTransport().NewConnection(zem::net::Endpoint(endpoint), options, &conn);
    if (ec) {
        ZEMDA_LOG(LOG_LEVEL_WARNING).put("Unable to create a connection object");
        callback(false);
        return;
    }
    netConnection_ = conn;
    std::weak_ptr<Connection> weak = shared_from_this();
    conn->Connect([weak, callback](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("Connect cb on destroyed Connection");
            return;
        }
        if (self->closing_) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("Connect cb on called on Connection due to be closed");
            return;
        }
        if (self->da_.stopping.load()) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("Connect cb on called while DA stop in progress");
            return;
        }
        if (error) {
            ZEMDA_LOG(LOG_LEVEL_WARNING)
                .put("Couldn't connect to PyD (error: %i-%s)", error.value(), error.message().c_str());
            callback(false);
            return;
        }
        self->readBuffer_ = std::make_shared<boost::asio::streambuf>(kMaxLineBytes);
        callback(true);
    });
}

void Connection::FetchSyncData(FetchCallback callback, std::list<std::string>& lines,
                               const std::string& command) {
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Initiating %s data collection from PyD", command.c_str());
    if (!netConnection_ || !readBuffer_) {
        lines.clear();
        callback(FetchSyncStatus::RwError);
        return;
    }
    answerBytes_ = 0;
    auto data = std::make_shared<const std::string>(command + "\n");
    std::weak_ptr<Connection> weak = shared_from_this();
    netConnection_->Write(
        data, [weak, callback, &lines](const boost::system::error_code& error, size_t written) {
            auto self = weak.lock();
            if (!self) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Write cb on destroyed Connection");
                return;
            }
            if (self->closing_) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Write cb on called on Connection due to be closed");
                return;
            }
            if (self->da_.stopping.load()) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Write cb on called while DA stop in progress");
                return;
            }
            ZEMDA_LOG(LOG_LEVEL_DEBUG)
                .put("WriteCallback(status: %i-%s, bytes_written: %zu)", error.value(),
                     error.message().c_str(), written);
            if (error) {
                ZEMDA_LOG(LOG_LEVEL_WARNING)
                    .put("WriteCallback(status: %i-%s, bytes_written: %zu)", error.value(),
                         error.message().c_str(), written);
                lines.clear();
                callback(FetchSyncStatus::RwError);
            }
        });
    ReadUntilNext(callback, lines);
}

void Connection::ReadUntilNext(FetchCallback callback, std::list<std::string>& lines) {
    std::weak_ptr<Connection> weak = shared_from_this();
    netConnection_->ReadUntil(
        readBuffer_, "\n",
        [weak, callback, &lines](const boost::system::error_code& error, size_t bytesRead) {
            auto self = weak.lock();
            if (!self) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("ReadUntil cb on destroyed Connection");
                return;
            }
            if (self->closing_) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("ReadUntil cb on called on Connection due to be closed");
                return;
            }
            if (self->da_.stopping.load()) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("ReadUntil cb on called while DA stop in progress");
                return;
            }
            self->ReadUntilCallback(error, bytesRead, callback, lines);
        });
}

void Connection::ReadUntilCallback(const boost::system::error_code& error, size_t bytesRead,
                                   FetchCallback callback, std::list<std::string>& lines) {
    ZEMDA_LOG(LOG_LEVEL_DEBUG)
        .put("Connection::ReadUntilCallback: %i-%s, bytes_read:%lu", error.value(), error.message().c_str(),
             static_cast<unsigned long>(bytesRead));
    if (error) {
        ZEMDA_LOG(LOG_LEVEL_WARNING)
            .put("Connection::ReadUntilCallback: %i-%s, bytes_read:%lu", error.value(),
                 error.message().c_str(), static_cast<unsigned long>(bytesRead));
        lines.clear();
        callback(FetchSyncStatus::RwError);
        return;
    }
    answerBytes_ += bytesRead;
    if (answerBytes_ > kMaxAnswerBytes) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).put("Answer of PyD larger than %zu bytes, dropping it", kMaxAnswerBytes);
        lines.clear();
        callback(FetchSyncStatus::RwError);
        return;
    }
    std::string line;
    line.resize(bytesRead);
    std::istream in(readBuffer_.get());
    in.read(line.data(), static_cast<std::streamsize>(bytesRead));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line == "done") {
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Rcvd line is : done");
    } else {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Rcvd line is : %s", line.c_str());
    }
    lines.push_back(std::move(line));
    if (lines.back() == "done") {
        callback(FetchSyncStatus::Success);
        return;
    }
    if (lines.size() >= kMaxAnswerLines) {
        ZEMDA_LOG(LOG_LEVEL_ERROR).put("Answer of PyD longer than %zu lines, dropping it", kMaxAnswerLines);
        lines.clear();
        callback(FetchSyncStatus::RwError);
        return;
    }
    ReadUntilNext(callback, lines);
}

void Connection::Close() {
    closing_ = true;
    if (netConnection_) {
        netConnection_->Close(kCloseReason);
        netConnection_.reset();
    }
}

}  // namespace ZemUlvoDa
