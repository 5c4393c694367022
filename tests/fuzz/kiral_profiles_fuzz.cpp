// The guest-context aggregator's profile callback over profiles from the input: the bytes are
// an effective-profiles object (entity type, id, profiles) as the profile service reads it from
// the database. Broker lists are dropped so that no producer dials out, and the trust store is
// a directory of the target's own, where the certificate file lands; everything else reaches
// the callback as it came. Nothing may escape the callback or crash.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/ctxteng/aggregator/kiral.h"
#include "framework/logger.h"
#include "proto/tarndb.pb.h"
#include "tests/fuzz/fuzz_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZEM_LSAN 1
#endif
#endif

namespace db = tarvex::zem::tarndb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    // Lives until exit, so that its queues' nodes are freed. They are held through tagged
    // pointers, which the leak checker cannot follow, so what the constructor allocates is left
    // out of its per-input checks.
    static Ctxt::KiralClient::Kiral& kiral = *[] {
#if defined(ZEM_LSAN)
        __lsan::ScopedDisabler unchecked;
#endif
        static Ctxt::KiralClient::Kiral aggregator;
        return &aggregator;
    }();
    static const std::string certDir = zem::test_support::FuzzDir() + "/";
    db::EffectiveProfilesMsg object;
    if (!object.ParseFromArray(data, static_cast<int>(size))) return 0;
    zem::olk::ProfileUpdate update;
    update.entityType = object.entity_type();
    update.entityId = object.entity_id();
    for (const db::ProfileMsg& p : object.profiles()) {
        auto copy = std::make_shared<db::ProfileMsg>(p);
        copy->mutable_common_agent_host_config()->clear_kafka_end_points();
        copy->mutable_common_agent_host_config()->set_trust_store(certDir);
        if (!p.has_common_agent_host_config()) copy->clear_common_agent_host_config();
        update.newProfiles.push_back(copy);
    }
    kiral.OnOlkProfileUpdate({update}, object.profile_type() == 1);
    kiral.AggregateOnce();
    kiral.ResetConfiguration();
    return 0;
}
