// The malware-prevention configuration's database input: the input as a full load (one object of
// each of the types 131, 30, 29 and 129), then as a monitor update parsed from it and as the new
// and old values of an update of each of the types 131, 129, 29, 30 and 110; and as a "JIV" JSON
// value. Nothing may crash, and every pushed message names a VM.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "app/ctxteng/muxconfig/am_config.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/pelgi.pb.h"
#include "proto/tarndb.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace db = tarvex::zem::tarndb;
    zem::Logger::logLevel = 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)Ctxt::AMConfig::ParseSolutionConfig(bytes);

    ovsec::Model::Instance().ResetMux();
    static Ctxt::AMConfig am;
    am.ClearErrorMessage();
    const db::ObjectType types[] = {db::VM_GROUP_RELATION, db::RULE_SECTION, db::RULE, db::CONTEXT_PROFILE};
    std::list<db::TypedObjectMsg> objects;
    for (db::ObjectType type : types) {
        objects.emplace_back();
        objects.back().set_object_type(type);
        objects.back().set_value(bytes);
    }
    // The load replaces every map, so the state of one input never outlives the next.
    am.TarnDbGetCallback(objects, zem::rpc::Status::Ok());

    db::MonitorUpdateMsg update;
    if (update.ParseFromString(bytes)) am.TarnDbMonitorCallback(update);
    for (db::ObjectType type :
         {db::VM_GROUP_RELATION, db::CONTEXT_PROFILE, db::RULE, db::RULE_SECTION, db::BARRIER}) {
        update.Clear();
        update.set_object_type(type);
        update.set_new_value(bytes);
        update.set_old_value(bytes);
        update.set_operation(bytes);
        am.TarnDbMonitorCallback(update);
    }
    bool first = true;
    for (const std::string& pushed : ovsec::Model::Instance().MuxConfigs()) {
        tarvex::zem::pelgi::MuxConfigMsg msg;
        if (!msg.ParseFromString(pushed) || msg.config_kind() != 2) std::abort();
        // Only the full load's push may be empty.
        if (!first && msg.vms_size() == 0) std::abort();
        first = false;
    }
    // The error list stays bounded: each code and text without entity once, one per entity.
    if (am.Errors().size() > 16) std::abort();
    return 0;
}
