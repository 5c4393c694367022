#include "app/zemda/zemda_app.h"

#include "app/zemda/communication_handler.h"
#include "app/zemda/data_collector.h"
#include "app/zemda/tarndb_writers.h"
#include "app/zemda/zemda_log.h"
#include "platform/runtime/asio_dispatcher.h"

using namespace ZemUlvoDa;

ZemdaApp::ZemdaApp(zem::AsioZemProvider& provider,
                   boost::shared_ptr<zem::tarndb::TarnDbClientInterface> tarnDbClient)
    : ZemdaApp(provider, std::move(tarnDbClient), Options()) {}

ZemdaApp::ZemdaApp(zem::AsioZemProvider& provider,
                   boost::shared_ptr<zem::tarndb::TarnDbClientInterface> tarnDbClient, Options options)
    : provider_(provider), tarnDbClient_(std::move(tarnDbClient)), options_(std::move(options)) {}

ZemdaApp::~ZemdaApp() = default;

int ZemdaApp::Start() {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Starting Discovery Agent.");
    ZEMDA_LOG(LOG_LEVEL_INFO).put("FF ZemDaRearch enabled on Ulvon platform.");
    DaComponentFactory f;
    zem::AsioZemProvider* provider = &provider_;
    f.communicationHandler = [provider](Da& da) {
        auto handler = std::make_shared<CommunicationHandler>(da.dispatcher, da);
        handler->InitiateVEKClient(*provider);
        return handler;
    };
    const Options options = options_;
    f.dataCollector = [options](Da& da) {
        return std::make_shared<DataCollector>(*da.OwnDispatcher(), da.timerFactory, da, options.endpoint,
                                               std::make_unique<SyncDataParser>(options.parser));
    };
    f.pyD = [options](Da& da) { return std::make_unique<PyDProcess>(da, da.timerFactory, options.pyd); };
    auto db = tarnDbClient_;
    f.connectDatabase = [db](Da&) { TarnDBConnectionHandler::GetInstance().connect(db); };
    f.vmConfigHandler = [](Da&) { return std::make_unique<VmConfigMsgHandler>(); };
    da_ = std::make_shared<Da>(f, options_.da);
    if (da_->Start()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Da class initalized.");
        return 1;
    }
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Da class initialization failed.");
    return -1;
}

void ZemdaApp::Stop() {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("FF ZemDaRearch enabled on Ulvon platform.");
    if (da_) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Stopping ZemUlvoDa::Da");
        // A query on the dispatcher would otherwise hold the stop for its whole wait (10 s
        // each, one after another while a sync walks its records).
        TarnDBConnectionHandler::GetInstance().StopWaits();
        da_->Stop();
    }
    da_.reset();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Stopped ZemUlvoDa::Da");
}
