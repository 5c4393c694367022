#include "app/zemda/data_collector.h"

#include "app/zemda/da.h"
#include "app/zemda/sync_data_parser.h"
#include "app/zemda/zemda_log.h"
#include "platform/runtime/asio_dispatcher.h"

namespace ZemUlvoDa {

DataCollector::DataCollector(zem::AsioDispatcher& dispatcher, zem::TimerFactory& timerFactory, Da& da,
                             std::string endpoint, std::unique_ptr<SyncDataParser> parser)
    : dispatcher_(dispatcher),
      netProvider_(zem::net::make_NetProvider(dispatcher, timerFactory)),
      timerFactory_(timerFactory),
      da_(da),
      parser_(parser ? std::move(parser) : std::make_unique<SyncDataParser>()),
      endpoint_(std::move(endpoint)) {
    connectionOptions_.connect_timeout_ms = 2000;
}

DataCollector::~DataCollector() {
    retryTimer_.reset();
    netProvider_->Stop();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Data Collector destroyed");
}

void DataCollector::PostEvent(void (Da::*event)()) {
    std::weak_ptr<DataCollector> weak = shared_from_this();
    dispatcher_.Post([weak, event] {
        if (auto self = weak.lock()) (self->da_.*event)();
    });
}

void DataCollector::Connect() {
    ConnectHelper(2);
}

void DataCollector::ConnectHelper(int retries) {
    connection_ = std::make_shared<Connection>(da_);
    std::weak_ptr<DataCollector> weak = shared_from_this();
    connection_->Connect(*netProvider_, endpoint_, connectionOptions_, [weak, retries](bool ok) {
        auto self = weak.lock();
        if (!self) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("Connect cb on destroyed DataCollector");
            return;
        }
        if (ok) {
            self->da_.OnConnectSuccess();
            return;
        }
        self->connection_.reset();
        if (retries > 0) {
            self->retryTimer_ = self->timerFactory_.ScheduleMs(1000, [weak, retries] {
                auto me = weak.lock();
                if (!me) {
                    ZEMDA_LOG(LOG_LEVEL_WARNING).put("Connect retry cb on destroyed DataCollector");
                    return;
                }
                me->retryTimer_.reset();
                me->ConnectHelper(retries - 1);
            });
            return;
        }
        self->da_.OnConnectFailure();
    });
}

void DataCollector::FetchFullSync(tarvex::zem::oxa::OxaMsg& msg) {
    if (!connection_) {
        msg.Clear();
        PostEvent(&Da::OnFetchFullSyncRwError);
        return;
    }
    std::weak_ptr<DataCollector> weak = shared_from_this();
    connection_->FetchSyncData(
        [weak, &msg](FetchSyncStatus status) {
            auto self = weak.lock();
            if (!self) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Fetch FullSync cb on destroyed DataCollector");
                return;
            }
            if (status == FetchSyncStatus::RwError) {
                msg.Clear();
                self->lines_.clear();
                self->da_.OnFetchFullSyncRwError();
                return;
            }
            msg.set_message_type(tarvex::zem::oxa::FULL_SYNC);
            self->parser_->ParseFullSyncData(self->lines_, msg);
            ZEMDA_LOG(LOG_LEVEL_INFO).put("Full sync message parsed");
            self->lines_.clear();
            self->da_.OnFetchFullSyncSuccess();
        },
        lines_, "FullSync");
}

void DataCollector::FetchUpdates(std::list<tarvex::zem::oxa::DcMsg>& updates) {
    if (!connection_) {
        updates.clear();
        PostEvent(&Da::OnFetchUpdatesRwError);
        return;
    }
    std::weak_ptr<DataCollector> weak = shared_from_this();
    connection_->FetchSyncData(
        [weak, &updates](FetchSyncStatus status) {
            auto self = weak.lock();
            if (!self) {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Fetch Updates cb on destroyed DataCollector");
                return;
            }
            if (status == FetchSyncStatus::RwError) {
                updates.clear();
                self->lines_.clear();
                self->da_.OnFetchUpdatesRwError();
                return;
            }
            self->parser_->ParseUpdateSyncData(self->lines_, updates);
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Updates message parsed");
            self->lines_.clear();
            self->da_.OnFetchUpdatesSuccess();
        },
        lines_, "Updates");
}

void DataCollector::Close() {
    if (connection_) connection_->Close();
    retryTimer_.reset();
    connection_.reset();
    lines_.clear();
}

}  // namespace ZemUlvoDa
