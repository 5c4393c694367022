/*
 * Checks that the demultiplexer accepts a missing database and answers lookups from mappings set
 * by hand. Active and owner mappings are separate tables, each keyed by entity type and id
 * together, and a query that finds nothing returns an empty list. Each test builds its own
 * SNDemuxUtil, so no mapping carries over between them.
 */
#include "platform/smartnic_demux/sn_demux_util.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

namespace zem::smartnic::demux {
namespace {

using Ids = std::vector<std::string>;

// The demultiplexer only keeps the database client; an opaque handle stands in for one.
boost::shared_ptr<zem::tarndb::TarnDbClientInterface> OpaqueDatabase() {
    auto owner = boost::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int but exposes its address under the
    // client type. The result is non-null and correctly freed, but nothing may call through it,
    // since no client lives there.
    return boost::shared_ptr<zem::tarndb::TarnDbClientInterface>(
        owner, reinterpret_cast<zem::tarndb::TarnDbClientInterface*>(owner.get()));
}

TEST(SNDemuxUtil, InitKeepsTheDatabaseOrNone) {
    struct Case {
        const char* name;
        boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db;
        bool want;
    };
    const Case cases[] = {{"with database", OpaqueDatabase(), true}, {"without database", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SNDemuxUtil demux;
        EXPECT_FALSE(demux.IsInitialised());
        EXPECT_EQ(demux.Init(c.db), c.want);
        // Init returns false without a database and still leaves the object initialised, so its
        // result tells only whether a database is present.
        EXPECT_TRUE(demux.IsInitialised());
        EXPECT_EQ(demux.HasDatabase(), c.want);
    }
}

TEST(SNDemuxUtil, AnswersFromItsMappings) {
    SNDemuxUtil demux;
    demux.Init(OpaqueDatabase());
    demux.SetActiveSmartNICs(SN_ENTITY_SWITCH, "dvs-1", {"sn-a"});
    demux.SetActiveSmartNICs(SN_ENTITY_SWITCH_PORT, "port-1", {"sn-a", "sn-b"});
    // Owner entries go in under other ids than the active ones, so an answer from the wrong table
    // would show up in the cases below.
    demux.SetOwnerSmartNICs(SN_ENTITY_UPLINK, "pnic1", {"sn-b"});
    demux.SetOwnerSmartNICs(SN_ENTITY_SWITCH, "dvs-2", {"sn-c"});

    // The active field picks the query: true asks who serves the entity, false asks who owns it.
    struct Case {
        bool active;
        int type;
        const char* id;
        Ids want;
    };
    const Case cases[] = {
        {true, SN_ENTITY_SWITCH, "dvs-1", {"sn-a"}},
        {true, SN_ENTITY_SWITCH_PORT, "port-1", {"sn-a", "sn-b"}},
        {true, SN_ENTITY_SWITCH_PORT, "dvs-1", {}},  // same id, other type
        {true, SN_ENTITY_SWITCH, "dvs-2", {}},       // owned, not served
        {false, SN_ENTITY_UPLINK, "pnic1", {"sn-b"}},
        {false, SN_ENTITY_SWITCH, "dvs-2", {"sn-c"}},
        {false, SN_ENTITY_SWITCH, "dvs-1", {}},
        {false, SN_ENTITY_UPLINK, "", {}},
    };
    for (const auto& c : cases) {
        Ids got = c.active ? demux.QueryActiveSmartNICID(c.type, c.id) : demux.QuerySmartNICID(c.type, c.id);
        EXPECT_EQ(got, c.want) << (c.active ? "active " : "owner ") << c.type << " " << c.id;
    }
}

TEST(SNDemuxUtil, AnEmptyListRemovesTheMapping) {
    SNDemuxUtil demux;
    demux.SetActiveSmartNICs(SN_ENTITY_SWITCH, "dvs-1", {"sn-a"});
    // A second call for the same key replaces the list; appending would give sn-a and sn-b.
    demux.SetActiveSmartNICs(SN_ENTITY_SWITCH, "dvs-1", {"sn-b"});
    EXPECT_EQ(demux.QueryActiveSmartNICID(SN_ENTITY_SWITCH, "dvs-1"), Ids{"sn-b"});
    demux.SetActiveSmartNICs(SN_ENTITY_SWITCH, "dvs-1", {});
    EXPECT_TRUE(demux.QueryActiveSmartNICID(SN_ENTITY_SWITCH, "dvs-1").empty());
}

}  // namespace
}  // namespace zem::smartnic::demux
