// ZemUlvoDa::DataCollector: the state machine's client of the discovery helper. It connects
// (three attempts one second apart), asks "FullSync" or "Updates", hands the answer's lines to
// the parser and reports the result as a Da event. Callbacks hold the collector weakly.
//
// Threads: the Da's dispatcher thread only (construction before the dispatcher runs).
#pragma once

#include <list>
#include <memory>
#include <string>

#include "app/zemda/connection.h"
#include "app/zemda/da_components.h"
#include "platform/rpc/net/net_provider.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/timer_factory.h"

namespace zem {
class AsioDispatcher;
}

namespace ZemUlvoDa {

class Da;
class SyncDataParser;

class DataCollector : public IDataCollector, public std::enable_shared_from_this<DataCollector> {
  public:
    static constexpr const char* kEndpoint = "unix:/etc/tarvex/ZemUlvoDiscoveryAgent";

    // `parser` may be null: the collector makes its own.
    DataCollector(zem::AsioDispatcher& dispatcher, zem::TimerFactory& timerFactory, Da& da,
                  std::string endpoint, std::unique_ptr<SyncDataParser> parser = nullptr);
    ~DataCollector() override;  // stops the network provider, logs "Data Collector destroyed"

    void Connect() override;
    void ConnectHelper(int retries);
    void FetchFullSync(tarvex::zem::oxa::OxaMsg& msg) override;
    void FetchUpdates(std::list<tarvex::zem::oxa::DcMsg>& updates) override;
    void Close() override;

    SyncDataParser& parser() { return *parser_; }

  private:
    // Reports an event later on the dispatcher, never inside the handler that asked.
    void PostEvent(void (Da::*event)());

    zem::Dispatcher& dispatcher_;
    std::shared_ptr<zem::net::NetProvider> netProvider_;
    std::shared_ptr<Connection> connection_;
    zem::TimerFactory& timerFactory_;
    Da& da_;
    std::unique_ptr<SyncDataParser> parser_;
    std::string endpoint_;
    zem::net::ConnectionOptions connectionOptions_;
    std::list<std::string> lines_;
    zem::TimerHandle retryTimer_;
};

}  // namespace ZemUlvoDa
