// The local-database codecs: a rich host configuration survives encoding and the decoding of a
// realised configuration built from it; a golden encoding; the conversions' edge cases (masks,
// IPv6 prefixes and link-local addresses, enumerations out of their tables, stored headers in any
// order, malformed or missing) and the logical-switch decoder.
#include "app/zema/tarndb/tarndb_codecs.h"

#include <gtest/gtest.h>

#include "tests/fixtures/syslog_capture.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::zema {
namespace {

using test_support::SyslogCapture;

// Stored uuids are two 64-bit halves: the first sixteen hex digits, 0x0c9d3b7e1a2b4c3d, are the
// left one and the rest the right one. The golden encoding below shows the same halves in decimal.
constexpr const char* kTn = "0c9d3b7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
constexpr const char* kHost = "11111111-2222-4333-8444-555555555555";
constexpr const char* kZone = "aaaaaaaa-0000-4000-8000-000000000001";

// The values are picked so that a conversion leaves a trace: the mask has to become a prefix
// length, the prefix length is text, the link-local address is in capitals, and the mode and
// teaming policy are stored under other numbers. A field added here should also be checked in the
// round trip, or its loss goes unnoticed.
sw::HostConfigMsg RichConfig() {
    sw::HostConfigMsg m;
    m.set_transport_node_id(kTn);
    m.set_host_id(kHost);
    m.set_body("-1");
    m.set_config_revision(9);
    m.set_node_state(4);
    m.set_config_phase(2);
    m.set_result_code(8700);  // a reply field: not stored
    auto* hs = m.add_host_switches();
    hs->set_uuid("50 2a 7f 11");
    hs->set_name("nvds-1");
    hs->set_mtu(1600);
    hs->set_vlan(12);
    hs->set_subnet_mask("255.255.252.0");
    hs->set_default_gateway("10.0.0.1");
    hs->set_ipv6_default_gateway("2001:db8::1");
    hs->set_ipv6_prefix_length("64");
    hs->set_mode(2);
    hs->set_host_switch_type(2);
    hs->set_static_ip_assignment(true);
    hs->add_transport_zone_ids(kZone);
    auto* pnic = hs->add_pnics();
    pnic->set_device_name("pnic0");
    pnic->set_uplink_name("uplink-1");
    auto* vtep = hs->add_vteps();
    vtep->set_ip_address("192.168.7.12");
    vtep->set_device_name("knic10");
    vtep->set_mac(0x024b7daabbccULL);
    vtep->set_state(3);
    vtep->set_ipv6_address("2001:db8::12");
    vtep->set_ipv6_link_local_address("FE80::1");
    auto* profile = hs->mutable_profiles()->mutable_uplink_profile();
    profile->set_teaming_policy(1);
    auto* lag = profile->add_lags();
    lag->set_name("lag1");
    lag->set_lacp_mode(1);
    lag->set_load_balance_algorithm(4);
    lag->set_lacp_timeout_type(0);
    lag->set_number_of_uplinks(2);
    lag->add_uplinks()->set_uplink_name("lag1-0");
    auto* active = profile->add_active_uplinks();
    active->set_uplink_type(1);
    active->set_uplink_name("lag1");
    profile->add_standby_uplinks()->set_uplink_name("uplink-2");
    hs->mutable_profiles()->mutable_lldp_profile()->set_send_enabled(true);
    auto* hp = hs->mutable_profiles()->mutable_high_performance_profile();
    hp->set_revision(3);
    auto* config = hp->add_configs();
    config->add_names("numa");
    config->set_config_type(2);
    return m;
}

// The realised form another writer stores: what the agent stored, plus a result and the header.
db::RealizedHostConfigMsg Realize(const db::HostConfigMsg& stored, const std::string& header) {
    db::RealizedHostConfigMsg r;
    *r.mutable_id() = stored.id();
    *r.mutable_host_switches() = stored.host_switches();
    r.set_delete_marker(stored.delete_marker());
    *r.mutable_host_id() = stored.host_id();
    r.set_result_code(0);
    r.set_result_message("realized");
    // An empty string leaves the header field absent, which is not the same as a header present
    // with no bytes. StoredHeaders relies on this and sets its own headers afterwards.
    if (!header.empty()) r.mutable_header()->set_raw_header(header);
    return r;
}

// The pairs are written in the given order and duplicates are kept, which a map would not allow.
// The number goes in first, so a decoder has to step over an element that is not a string before
// it reaches the two it wants.
std::string Header(const std::vector<std::pair<std::string, std::string>>& strings, bool withNumber = true) {
    bsonlegacy::bson b;
    bsonlegacy::bson_init(&b);
    if (withNumber) bsonlegacy::bson_append_long(&b, "amqp_deliveryMode", 2);
    for (const auto& [k, v] : strings) bsonlegacy::bson_append_string(&b, k.c_str(), v.c_str());
    bsonlegacy::bson_finish(&b);
    // The bytes are copied before bson_destroy releases the buffer, and with an explicit size,
    // because a BSON document contains zero bytes.
    std::string out(bsonlegacy::bson_data(&b), bsonlegacy::bson_size(&b));
    bsonlegacy::bson_destroy(&b);
    return out;
}

TEST(TarnDbCodecs, RichHostConfigSurvivesTheRoundTrip) {
    SyslogCapture log;
    db::HostConfigMsg stored;
    ASSERT_EQ(EncodeHostConfigMsg(RichConfig(), stored), 0);
    // The encoder does not produce a header; a caller that has one adds it to the stored message
    // itself.
    EXPECT_FALSE(stored.has_header());
    const db::HostSwitchMsg& hs = stored.host_switches(0);
    ASSERT_EQ(hs.subnet_mask().addresses_size(), 1);
    EXPECT_EQ(hs.subnet_mask().prefix_length(), 22u);
    // The vtep's two IPv6 texts share one stored list, the ordinary address first and the
    // link-local one second, and both take the prefix length of the host switch. The decoder has
    // to sort them back into their two fields.
    ASSERT_EQ(hs.vteps(0).ipv6_addresses_size(), 2);
    EXPECT_EQ(hs.vteps(0).ipv6_addresses(0).prefix_length(), 64u);
    EXPECT_EQ(hs.vteps(0).ipv6_addresses(1).prefix_length(), 64u);
    // The stored numbers are one higher than the received ones: mode 2 is stored as 3 and teaming
    // policy 1 as 2. That leaves 0 for a value outside the table, as
    // EnumerationsOutsideTheirTables shows.
    EXPECT_EQ(hs.mode(), 3u);
    EXPECT_EQ(hs.profiles().uplink_profile().teaming_policy(), 2u);

    sw::HostConfigMsg decoded;
    std::string corr = "unchanged", replyTo;
    ASSERT_EQ(DecodeHostConfigMsg(
                  Realize(stored, Header({{"amqp_correlationId", "corr-7"}, {"amqp_replyTo", "mp-q"}})),
                  decoded, corr, replyTo),
              0);
    EXPECT_EQ(corr, "corr-7");
    EXPECT_EQ(replyTo, "mp-q");
    EXPECT_EQ(decoded.transport_node_id(), kTn);
    EXPECT_EQ(decoded.host_id(), kHost);
    // Realize copies no body, so this "-1" is produced by the decoder from the realised message.
    EXPECT_EQ(decoded.body(), "-1");
    EXPECT_EQ(decoded.result_message(), "realized");
    // This is the 0 that Realize wrote; the 8700 of the original never reached the stored form.
    EXPECT_EQ(decoded.result_code(), 0);
    const sw::HostSwitchMsg& back = decoded.host_switches(0);
    // The configuration needs a name of its own, because orig refers into it; a reference into a
    // temporary would dangle after the statement.
    const sw::HostConfigMsg rich = RichConfig();
    const sw::HostSwitchMsg& orig = rich.host_switches(0);
    EXPECT_EQ(back.subnet_mask(), "255.255.252.0");
    EXPECT_EQ(back.default_gateway(), "10.0.0.1");
    EXPECT_EQ(back.ipv6_default_gateway(), "2001:db8::1");
    EXPECT_EQ(back.ipv6_prefix_length(), "64");
    EXPECT_EQ(back.vteps(0).ipv6_address(), "2001:db8::12");
    // The address was given as "FE80::1"; going through the binary form brings it back in lower
    // case, so addresses should not be compared with the received text byte for byte.
    EXPECT_EQ(back.vteps(0).ipv6_link_local_address(), "fe80::1");
    EXPECT_EQ(back.vteps(0).ip_address(), "192.168.7.12");
    EXPECT_EQ(back.vteps(0).mac(), orig.vteps(0).mac());
    EXPECT_EQ(back.vteps(0).state(), 3);
    EXPECT_EQ(back.mode(), 2);
    EXPECT_EQ(back.transport_zone_ids(0), kZone);
    // Comparing the serialized bytes covers the whole nested profile, with its lags, uplinks and
    // their order, in one check.
    EXPECT_EQ(back.profiles().uplink_profile().SerializeAsString(),
              orig.profiles().uplink_profile().SerializeAsString());
    EXPECT_EQ(back.profiles().high_performance_profile().SerializeAsString(),
              orig.profiles().high_performance_profile().SerializeAsString());
    EXPECT_TRUE(back.profiles().lldp_profile().send_enabled());
    EXPECT_EQ(back.pnics(0).device_name(), "pnic0");
    EXPECT_EQ(log.Count("Exception:"), 0u);
}

TEST(TarnDbCodecs, GoldenEncoding) {
    sw::HostConfigMsg m;
    m.set_transport_node_id(kTn);
    m.set_msg_id("relay-1");  // no uuid: the all-zero uuid
    auto* hs = m.add_host_switches();
    hs->set_uuid("hs-1");
    hs->set_subnet_mask("255.255.255.0");
    hs->set_host_switch_type(7);
    hs->add_vteps()->set_ip_address("10.1.2.3");
    db::HostConfigMsg stored;
    ASSERT_EQ(EncodeHostConfigMsg(m, stored), 0);
    EXPECT_EQ(
        stored.ShortDebugString(),
        "id { left: 908948112589671485 right: 10277109560021083381 } host_switches { uuid: \"hs-1\" vteps { "
        "ip_address { ipv4: 167838211 } } subnet_mask { addresses: 4294967040 prefix_length: 24 } "
        "host_switch_type: 0 } msg_id { left: 0 right: 0 }");
}

// Two kinds of failure are kept apart: a missing key or an unreadable prefix length refuses the
// whole configuration with -1, while a bad address or mask costs only its own field and the
// encoding still returns 0.
TEST(TarnDbCodecs, EncodingFailures) {
    SyslogCapture log;
    db::HostConfigMsg stored;
    sw::HostConfigMsg noKey = RichConfig();
    noKey.clear_transport_node_id();
    EXPECT_EQ(EncodeHostConfigMsg(noKey, stored), -1);
    EXPECT_EQ(log.Count("Failed to set key for hostConfigMsg"), 1u);

    // The three texts fail in different ways: no digits at all, digits followed by something else,
    // and a number too large for 32 bits (99999999999 against at most 4294967295).
    for (const char* prefix : {"sixty-four", "64x", "99999999999"}) {
        sw::HostConfigMsg bad = RichConfig();
        bad.mutable_host_switches(0)->set_ipv6_prefix_length(prefix);
        db::HostConfigMsg out;
        EXPECT_EQ(EncodeHostConfigMsg(bad, out), -1) << prefix;
    }
    // An address that does not parse leaves its field present and empty; a bad mask leaves none.
    sw::HostConfigMsg badAddress = RichConfig();
    badAddress.mutable_host_switches(0)->set_default_gateway("10.0.0.300");
    badAddress.mutable_host_switches(0)->set_subnet_mask("not-a-mask");
    db::HostConfigMsg out;
    ASSERT_EQ(EncodeHostConfigMsg(badAddress, out), 0);
    EXPECT_TRUE(out.host_switches(0).has_default_gateway());
    EXPECT_FALSE(out.host_switches(0).default_gateway().has_ipv4());
    EXPECT_FALSE(out.host_switches(0).has_subnet_mask());
    // Both counts must be taken before the next encoding, because badAddress keeps its bad gateway
    // and would log the first line again.
    EXPECT_EQ(log.Count("In [EncodeIpAddressMsg] Error: Exception: "), 1u);
    EXPECT_EQ(log.Count("In [EncodeIpSubnetAddressMsg] Error: Exception: "), 1u);
    // An IPv6 mask does parse as an address, so the field is created, unlike for "not-a-mask", but
    // no address is put into it.
    badAddress.mutable_host_switches(0)->set_subnet_mask("ffff:ffff::");
    db::HostConfigMsg v6;
    ASSERT_EQ(EncodeHostConfigMsg(badAddress, v6), 0);
    EXPECT_TRUE(v6.host_switches(0).has_subnet_mask());
    EXPECT_EQ(v6.host_switches(0).subnet_mask().addresses_size(), 0);
}

TEST(TarnDbCodecs, EnumerationsOutsideTheirTables) {
    SyslogCapture log;
    sw::UplinkProfileMsg profile;
    // An unknown policy is not refused while encoding: 7 is stored as 0. It is the decoder that
    // finds no policy for 0, logs the exception and leaves the field unset.
    profile.set_teaming_policy(7);
    db::UplinkProfileMsg stored;
    EncodeUplinkProfileMsg(profile, stored);
    EXPECT_EQ(stored.teaming_policy(), 0u);
    sw::UplinkProfileMsg back;
    DecodeUplinkProfileMsg(stored, back);
    EXPECT_FALSE(back.has_teaming_policy());
    EXPECT_EQ(log.Count("Exception: Invalid UplinkProfileMsg_TeamingPolicyType"), 1u);

    // The two unknown values end differently: mode 9 is logged and left unset, while the vtep
    // state 42 simply reads as 0.
    db::HostSwitchMsg hs;
    hs.set_mode(9);
    hs.add_vteps()->set_state(42);
    sw::HostSwitchMsg out;
    DecodeHostSwitchProfiles(hs, out);
    EXPECT_FALSE(out.has_mode());
    EXPECT_EQ(out.vteps(0).state(), 0);
    EXPECT_EQ(log.Count("Exception: Invalid HostSwitchMsg_SwitchMode"), 1u);
}

TEST(TarnDbCodecs, StoredHeaders) {
    db::HostConfigMsg stored;
    ASSERT_EQ(EncodeHostConfigMsg(RichConfig(), stored), 0);
    struct Case {
        const char* name;
        std::string header;
        bool present;
        int result;
        std::string corr;
        std::string replyTo;
    };
    // The reply-to name occurs twice on purpose: the decoder goes through the whole document, so
    // "q-2" overwrites "q-1", and the correlation id is found although it does not come first.
    const std::string whole =
        Header({{"amqp_replyTo", "q-1"}, {"amqp_correlationId", "c-1"}, {"amqp_replyTo", "q-2"}});
    std::string overlong = whole;
    // A BSON document starts with its own length, lowest byte first. This one has 104 bytes, so
    // the first byte becomes 144 and the document claims 40 bytes more than are stored; a decoder
    // that believed it would read past the end.
    overlong[0] = static_cast<char>(overlong.size() + 40);
    // Here the length still says 104, but only 98 bytes are left, and the end of the last element
    // is missing.
    std::string cut = whole.substr(0, whole.size() - 6);
    const std::vector<Case> cases = {
        {"reply-to first, later duplicate wins", whole, true, 0, "c-1", "q-2"},
        {"no header", "", false, -1, "", ""},
        {"length beyond the stored bytes", overlong, true, -1, "", ""},
        {"cut document", cut, true, -1, "", ""},
        {"four bytes", std::string("\x05\0\0\0", 4), true, -1, "", ""},
    };
    // The separate flag keeps "no header" apart from a header with bad content. The two texts are
    // compared only on success, since a failed decoding makes no promise about them here.
    for (const Case& c : cases) {
        db::RealizedHostConfigMsg realized = Realize(stored, "");
        if (c.present) realized.mutable_header()->set_raw_header(c.header);
        sw::HostConfigMsg out;
        std::string corr, replyTo;
        EXPECT_EQ(DecodeHostConfigMsg(realized, out, corr, replyTo), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(corr, c.corr) << c.name;
            EXPECT_EQ(replyTo, c.replyTo) << c.name;
        }
        // Even with -1 the configuration itself has been decoded: the result tells whether the
        // request's header could be read, not whether the message is empty.
        EXPECT_EQ(out.transport_node_id(), kTn) << c.name;
    }
}

TEST(TarnDbCodecs, AddressesAndUuids) {
    std::string text = "unchanged";
    // A message without an address leaves the caller's text alone instead of clearing it, so a
    // caller that reuses a string must clear it first.
    DecodeIpAddressMsg(db::IpAddressMsg(), text);
    EXPECT_EQ(text, "unchanged");
    db::IpAddressMsg empty;
    EXPECT_EQ(EncodeIpAddressMsg("", empty), 0);
    EXPECT_FALSE(empty.has_ipv4() || empty.has_ipv6());
    db::IpAddressWithPrefixMsg withPrefix;
    // Empty text is accepted by EncodeIpAddressMsg but is a failure here, and the prefix length
    // has been written all the same. A caller that gets -1 holds a half-filled message.
    EXPECT_EQ(EncodeIpAddressWithPrefixMsg("", 64, withPrefix), -1);
    EXPECT_EQ(withPrefix.prefix_length(), 64u);
    // The highest byte is printed first: 0xc0, 0xa8, 0x00, 0x01 give 192, 168, 0, 1.
    EXPECT_EQ(FormatIpv4(0xc0a80001u), "192.168.0.1");
    db::UuidMsg uuid;
    EncodeUuidMsg("not a uuid", uuid);
    EXPECT_EQ(uuid.left(), 0u);
    EXPECT_EQ(uuid.right(), 0u);
    EncodeUuidMsg(kTn, uuid);
    std::string back;
    DecodeUuidMsg(uuid, back);
    EXPECT_EQ(back, kTn);
}

TEST(TarnDbCodecs, LogicalSwitchOperations) {
    // The two states differ in revision, zone and name, so each checked value shows which of them
    // it was taken from. The old one has no uuid, so the uuid has to come from the new one for
    // every operation, the delete included.
    db::OpaqueLogSwitchConfigMsg now, before;
    EncodeUuidMsg(kTn, *now.mutable_uuid());
    now.set_revision(5);
    EncodeUuidMsg(kZone, *now.mutable_transport_zone_uuid());
    now.set_name("ls-new");
    before.set_revision(4);
    EncodeUuidMsg(kHost, *before.mutable_transport_zone_uuid());
    before.set_name("ls-old");
    struct Case {
        int op;
        int entryOp;
        uint32_t revision;
        const char* zone;
    };
    // Codes 7 and 12 become operations 0 and 1 and use the new state; code 8 becomes operation 2
    // and reports revision 4 and the zone of the old state, the last ones known before the delete.
    for (const Case& c : {Case{7, 0, 5, kZone}, Case{12, 1, 5, kZone}, Case{8, 2, 4, kHost}}) {
        db::OpaqueLogSwitchConfigOpMsg op;
        op.mutable_operation()->set_op_code(c.op);
        sw::LogicalSwitchMsg out;
        DecodeOpaqueLogSwitchMsg(now, op, before, out);
        ASSERT_EQ(out.logical_switches_size(), 1);
        EXPECT_EQ(out.logical_switches(0).uuid(), kTn);
        EXPECT_EQ(out.logical_switches(0).operation(), c.entryOp) << c.op;
        EXPECT_EQ(out.logical_switches(0).revision(), c.revision) << c.op;
        EXPECT_EQ(out.logical_switches(0).transport_zone_id(), c.zone) << c.op;
    }
    SyslogCapture log;
    db::OpaqueLogSwitchConfigOpMsg unknown;
    unknown.mutable_operation()->set_op_code(99);
    sw::LogicalSwitchMsg out;
    DecodeOpaqueLogSwitchMsg(now, unknown, before, out);
    // An unknown code does not drop the switch: the entry is still added, only without an
    // operation, so a reader has to check for its presence.
    EXPECT_FALSE(out.logical_switches(0).has_operation());
    EXPECT_EQ(log.Count("Invalid enum for Logical switch operation"), 1u);
}

}  // namespace
}  // namespace zem::zema
