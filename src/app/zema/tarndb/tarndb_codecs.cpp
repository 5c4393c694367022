/*
 * Converts host configurations and logical-switch updates between the switching messages (sw) and
 * the stored messages (db). Encoding goes down from EncodeHostConfigMsg through host switches and
 * profiles to addresses and ids; decoding comes back up through DecodeHostConfigMsg, which also
 * recovers the reply details from the stored header. Optional fields are generally copied only
 * when present, so that absent and zero stay different. A bad address is logged and the conversion
 * goes on, whereas a missing node id, an IPv6 prefix that is no number or an unusable header makes
 * it return -1.
 */
#include "app/zema/tarndb/tarndb_codecs.h"

#include <bitset>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <optional>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/zema/ulvo/ulvo_log.h"
#include "framework/util/uuid_msg.h"
#include "framework/uuid.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::zema {

namespace {

// One enumeration: switching value i is stored as table[i]; a stored value decodes to the
// position where it appears.
struct EnumTable {
    // The order is the mapping, so inserting or moving a value changes what existing records mean,
    // and a value must not appear twice. The list does not own its numbers; they live as long as
    // these namespace-scope tables, so a table should not be built from a list that ends sooner.
    std::initializer_list<uint32_t> stored;
    const char* decodeError;
};

// Switching mode 0 is stored as 1 and mode 3 as 4; stored 1 decodes to 0 again. As 0 is not in
// this list, the 0 written for an unknown mode is rejected on decoding instead of passing for a
// real mode.
const EnumTable kSwitchMode{{1, 2, 3, 4}, "Invalid HostSwitchMsg_SwitchMode"};
const EnumTable kUplinkType{{1, 2}, "Invalid UplinkMsg_UplinkType"};
const EnumTable kLacpMode{{1, 2}, "Invalid LagConfigMsg_LacpMode"};
const EnumTable kLoadBalance{{1, 2, 3, 4, 5}, "Invalid LagConfigMsg_LoadBalanceAlgo"};
const EnumTable kLacpTimeout{{1, 2}, "Invalid LagConfigMsg_LacpTimeoutType"};
const EnumTable kTeamingPolicy{{1, 2, 3}, "Invalid UplinkProfileMsg_TeamingPolicyType"};
// Here the stored value equals the switching value, and 0 is a valid entry. The table serves
// decoding only; encoding keeps the same range with EncodeRange.
const EnumTable kHighPerformanceType{{0, 1, 2, 3}, "Invalid HighPerformanceConfigTypeEnum"};
// Host-switch type and its companion: 1 and 2 kept, others 0 (never decoded).
const EnumTable kOneOrTwo{{0, 1, 2}, ""};

// Switching value -> stored value; a value outside the table is stored as 0.
uint32_t EncodeEnum(const EnumTable& table, int64_t value) {
    // Must come before the pointer step below, which would otherwise leave the list for a negative
    // or too large value.
    if (value < 0 || value >= static_cast<int64_t>(table.stored.size())) return 0;
    return *(table.stored.begin() + value);
}

// Stored value -> switching value; nothing (after the error line) for a value outside the table.
std::optional<int32_t> DecodeEnum(const EnumTable& table, uint32_t stored) {
    int32_t position = 0;
    for (uint32_t candidate : table.stored) {
        // The position is the answer: for kLacpMode, stored 2 is found at position 1. Stored 0 is
        // not found, and callers then leave their field unset.
        if (candidate == stored) return position;
        ++position;
    }
    ULVO_ERROR("44095").put("Exception: %s", table.decodeError);
    return std::nullopt;
}

// 0 to `last` unchanged, others 0.
uint32_t EncodeRange(int64_t value, int64_t last) {
    // With `last` 5, the value 5 stays 5, while 6 and -1 both become 0 and can no longer be told
    // from a real 0.
    return value >= 0 && value <= last ? static_cast<uint32_t>(value) : 0;
}

bool ParseAddress(const std::string& text, boost::asio::ip::address& out, std::string& error) {
    boost::system::error_code ec;
    // The overload with an error code reports bad text through `ec` instead of throwing, so one
    // wrong address cannot end the conversion with an exception.
    out = boost::asio::ip::make_address(text, ec);
    if (ec) {
        error = "Exception: " + ec.message();
        return false;
    }
    return true;
}

// Works for both stored address messages, with and without prefix, since they share the ipv4 and
// ipv6 setters. On -1 neither address field is set; `caller` only appears in the log line.
template <typename AddressMsg>
int FillAddress(const char* caller, const std::string& text, AddressMsg& target) {
    boost::asio::ip::address address;
    std::string error;
    if (!ParseAddress(text, address, error)) {
        ULVO_ERROR("41512").put("In [%s] Error: %s\n", caller, error.c_str());
        return -1;
    }
    if (address.is_v4()) {
        target.set_ipv4(address.to_v4().to_uint());
    } else {
        // An IPv6 address is stored as its 16 raw bytes in network order. A scope suffix in the
        // text is not part of them and is lost.
        const auto bytes = address.to_v6().to_bytes();
        target.set_ipv6(std::string(bytes.begin(), bytes.end()));
    }
    return 0;
}

std::string FormatIpv6(const std::string& bytes) {
    // Starts as all zeros so that a stored value shorter than 16 bytes is padded at the end; bytes
    // beyond the sixteenth are ignored. The two bytes fe 80 alone would give "fe80::".
    boost::asio::ip::address_v6::bytes_type raw{};
    for (size_t i = 0; i < raw.size() && i < bytes.size(); ++i) raw[i] = static_cast<unsigned char>(bytes[i]);
    return boost::asio::ip::address_v6(raw).to_string();
}

// A decimal 32-bit integer, the whole text.
bool ParseInt32(const std::string& text, int32_t& out) {
    // Needed because strtoll on an empty text stops at once on the closing zero, which the test
    // below would accept as the number 0.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The end test refuses trailing characters, so "64x" fails although strtoll reads 64 from it.
    // The limits are checked on the wider type, before the cast could change the value.
    if (errno != 0 || end == nullptr || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

template <typename From, typename To>
void CopyPairs(const From& from, To* to) {
    for (const auto& pair : from) {
        // An entry is added for each pair even when it has no key or no value, so the number and
        // order of pairs survive. Pairs already in the target stay.
        auto* out = to->Add();
        if (pair.has_key()) out->set_key(pair.key());
        if (pair.has_value()) out->set_value(pair.value());
    }
}

void EncodeUplink(const sw::UplinkMsg& source, db::UplinkMsg& target) {
    // An unknown type is stored as 0, which DecodeUplinkMsg later rejects, so it comes back as an
    // uplink without a type.
    if (source.has_uplink_type()) target.set_uplink_type(EncodeEnum(kUplinkType, source.uplink_type()));
    if (source.has_uplink_name()) target.set_uplink_name(source.uplink_name());
}

// A mask that does not parse leaves the field unset; an IPv6 one leaves it present and empty.
void EncodeSubnet(const std::string& text, db::HostSwitchMsg& target) {
    boost::asio::ip::address mask;
    std::string error;
    if (!ParseAddress(text, mask, error)) {
        ULVO_ERROR("41512").put("In [%s] Error: %s\n", "EncodeIpSubnetAddressMsg", error.c_str());
        return;
    }
    // This access alone marks the mask as present, which is why it comes after the parse check and
    // before the IPv4 check.
    db::IpSubnetAddressMsg& subnet = *target.mutable_subnet_mask();
    if (!mask.is_v4()) return;
    const uint32_t bits = mask.to_v4().to_uint();
    subnet.add_addresses(bits);
    subnet.set_prefix_length(static_cast<uint32_t>(std::bitset<32>(bits).count()));
}

void EncodeVtep(const sw::VtepMsg& source, uint32_t ipv6Prefix, db::VtepMsg& target) {
    // Text that does not parse leaves the stored address present but without a value, because the
    // message is created before the call. DecodeHostSwitchProfiles then returns it as an empty
    // text.
    if (!source.ip_address().empty()) EncodeIpAddressMsg(source.ip_address(), *target.mutable_ip_address());
    if (!source.device_name().empty()) target.set_device_name(source.device_name());
    if (source.has_mac()) target.mutable_mac()->set_mac(source.mac());
    if (source.has_state()) target.set_state(EncodeRange(source.state(), 5));
    // Both IPv6 addresses go into one repeated field, with nothing that marks which is which;
    // DecodeVtepAddress tells them apart by the text. This one carries the prefix configured for
    // the whole host switch.
    if (!source.ipv6_address().empty())
        EncodeIpAddressWithPrefixMsg(source.ipv6_address(), ipv6Prefix, *target.add_ipv6_addresses());
    // The link-local address has the fixed prefix length 64, whatever the host switch is
    // configured with.
    if (!source.ipv6_link_local_address().empty())
        EncodeIpAddressWithPrefixMsg(source.ipv6_link_local_address(), 64, *target.add_ipv6_addresses());
}

void EncodeHighPerformance(const sw::HighPerformanceProfileMsg& source,
                           db::HighPerformanceProfileMsg& target) {
    for (const auto& config : source.configs()) {
        auto* out = target.add_configs();
        for (const auto& name : config.names()) out->add_names(name);
        for (const auto& value : config.values()) out->add_values(value);
        CopyPairs(config.attributes(), out->mutable_attributes());
        // The limit has to match the last entry of kHighPerformanceType, or values stored here
        // would be refused on decoding.
        if (config.has_config_type()) out->set_config_type(EncodeRange(config.config_type(), 3));
    }
    if (source.has_revision()) target.set_revision(source.revision());
}

void EncodeProfiles(const sw::HostSwitchProfilesMsg& source, db::HostSwitchProfilesMsg& target) {
    if (source.has_uplink_profile())
        EncodeUplinkProfileMsg(source.uplink_profile(), *target.mutable_uplink_profile());
    // The LLDP profile is created only when its flag is set, so a profile without the flag is not
    // stored at all.
    if (source.has_lldp_profile() && source.lldp_profile().has_send_enabled())
        target.mutable_lldp_profile()->set_send_enabled(source.lldp_profile().send_enabled());
    if (source.has_extra_configs_profile())
        CopyPairs(source.extra_configs_profile().extra_configs(),
                  target.mutable_extra_configs_profile()->mutable_extra_configs());
    // Named profiles use the same encoder as the main uplink profile, so a field added there
    // covers both.
    for (const auto& named : source.named_uplink_profiles()) {
        auto* out = target.add_named_uplink_profiles();
        if (named.has_name()) out->set_name(named.name());
        if (named.has_uplink_profile())
            EncodeUplinkProfileMsg(named.uplink_profile(), *out->mutable_uplink_profile());
    }
    if (source.has_high_performance_profile())
        EncodeHighPerformance(source.high_performance_profile(), *target.mutable_high_performance_profile());
}

// -1 when `ipv6_prefix_length` is not a number.
int EncodeHostSwitch(const sw::HostSwitchMsg& source, db::HostSwitchMsg& target) {
    // Parsed before any field is written, so a bad prefix stops the host switch early. An absent
    // or empty prefix is no error and stays 0, which decoding takes as no prefix.
    int32_t prefix = 0;
    if (source.has_ipv6_prefix_length() && !source.ipv6_prefix_length().empty() &&
        !ParseInt32(source.ipv6_prefix_length(), prefix)) {
        ULVO_ERROR("44091").put("[%s] ipv6_prefix_length [%s] of host switch [%s] is not a number",
                                "EncodeHostConfigMsg", source.ipv6_prefix_length().c_str(),
                                source.uuid().c_str());
        return -1;
    }
    if (source.has_uuid()) target.set_uuid(source.uuid());
    if (source.has_profiles()) EncodeProfiles(source.profiles(), *target.mutable_profiles());
    for (const auto& pnic : source.pnics()) {
        auto* out = target.add_pnics();
        // The device name is tested for content, so an empty one is not stored; the uplink name
        // and alias are tested for presence and may be stored empty.
        if (!pnic.device_name().empty()) out->set_device_name(pnic.device_name());
        if (pnic.has_uplink_name()) out->set_uplink_name(pnic.uplink_name());
        if (pnic.has_uplink_alias()) out->set_uplink_alias(pnic.uplink_alias());
    }
    // The prefix belongs to the host switch in the switching message but is stored with each
    // VTEP's address; decoding gathers it back into one value.
    for (const auto& vtep : source.vteps())
        EncodeVtep(vtep, static_cast<uint32_t>(prefix), *target.add_vteps());
    for (const auto& zone : source.transport_zone_ids())
        EncodeUuidMsg(zone, *target.add_transport_zone_ids());
    if (source.has_vlan()) target.set_vlan(source.vlan());
    if (source.has_mtu()) target.set_mtu(source.mtu());
    if (source.has_name()) target.set_name(source.name());
    if (source.has_subnet_mask()) EncodeSubnet(source.subnet_mask(), target);
    // An empty gateway is left out completely. This test also keeps the stored message from being
    // created for it.
    if (!source.default_gateway().empty())
        EncodeIpAddressMsg(source.default_gateway(), *target.mutable_default_gateway());
    if (source.has_static_ip_assignment()) target.set_static_ip_assignment(source.static_ip_assignment());
    if (source.has_ip_pool_assignment()) target.set_ip_pool_assignment(source.ip_pool_assignment());
    if (source.has_mode()) target.set_mode(EncodeEnum(kSwitchMode, source.mode()));
    for (const auto& cpu : source.cpu_config()) {
        auto* out = target.add_cpu_config();
        if (cpu.has_numa_node()) out->set_numa_node(cpu.numa_node());
        if (cpu.has_lcore_count()) out->set_lcore_count(cpu.lcore_count());
    }
    if (source.has_ip_pool_id()) target.set_ip_pool_id(source.ip_pool_id());
    for (const auto& id : source.uplink_switch_ids()) EncodeUuidMsg(id, *target.add_uplink_switch_ids());
    if (!source.ipv6_default_gateway().empty())
        EncodeIpAddressMsg(source.ipv6_default_gateway(), *target.mutable_ipv6_default_gateway());
    // This field and the three that follow (transport kind, IPv6 DHCP and the shared TEP flag) are
    // stored but not read back by DecodeHostSwitchProfiles, so a decoded host switch lacks them.
    if (source.has_host_switch_type())
        target.set_host_switch_type(EncodeEnum(kOneOrTwo, source.host_switch_type()));
    if (source.has_transport_kind())
        target.set_transport_kind(EncodeEnum(kOneOrTwo, source.transport_kind()));
    if (source.has_ipv6_dhcp()) target.set_ipv6_dhcp(source.ipv6_dhcp());
    if (source.has_tep_on_shared_braknic()) target.set_tep_on_shared_braknic(source.tep_on_shared_braknic());
    return 0;
}

// Copies three independent lists, keeping the order of each. DecodeHostConfigMsg does not bring
// the migration part back.
void EncodeMigration(const sw::UlvoMgmtIfMigrationMsg& source, db::UlvoMgmtIfMigrationMsg& target) {
    for (const auto& in : source.to_logical_switch()) {
        auto* out = target.add_to_logical_switch();
        if (in.has_vnic_id()) out->set_vnic_id(in.vnic_id());
        if (in.has_logical_switch_id())
            EncodeUuidMsg(in.logical_switch_id(), *out->mutable_logical_switch_id());
        // The host switch id is stored as a UuidMsg in this list, but as it came in the two lists
        // below, so the copying code cannot simply be shared.
        if (in.has_host_switch_id()) EncodeUuidMsg(in.host_switch_id(), *out->mutable_host_switch_id());
        if (in.has_logical_switch_vlan_id()) out->set_logical_switch_vlan_id(in.logical_switch_vlan_id());
        if (in.has_vif_id()) out->set_vif_id(in.vif_id());
        if (in.has_logical_port_id()) out->set_logical_port_id(in.logical_port_id());
        if (in.has_prev_vif_id()) out->set_prev_vif_id(in.prev_vif_id());
        if (in.has_prev_logical_port_id()) out->set_prev_logical_port_id(in.prev_logical_port_id());
        for (const auto& range : in.vlan_trunk_ranges()) {
            auto* r = out->add_vlan_trunk_ranges();
            // The bounds are named first and last in the switching message and start and end in
            // the stored one. They are copied as they are, with no check of their order.
            if (range.has_first()) r->set_start(range.first());
            if (range.has_last()) r->set_end(range.last());
        }
        if (in.has_init_state()) out->set_init_state(in.init_state());
        CopyPairs(in.extra_configs(), out->mutable_extra_configs());
        if (in.has_pendo_path()) out->set_pendo_path(in.pendo_path());
        if (in.has_is_vtep()) out->set_is_vtep(in.is_vtep());
        if (in.has_ping_ip()) out->set_ping_ip(in.ping_ip());
        if (in.has_group_id()) out->set_group_id(in.group_id());
        if (in.has_uplink_teaming_name()) out->set_uplink_teaming_name(in.uplink_teaming_name());
    }
    for (const auto& in : source.to_mudo()) {
        auto* out = target.add_to_mudo();
        if (in.has_vnic_id()) out->set_vnic_id(in.vnic_id());
        if (in.has_port_group_name()) out->set_port_group_name(in.port_group_name());
        if (in.has_host_switch_id()) out->set_host_switch_id(in.host_switch_id());
        if (in.has_lswitch_id()) EncodeUuidMsg(in.lswitch_id(), *out->mutable_lswitch_id());
        if (in.has_logical_port_id()) out->set_logical_port_id(in.logical_port_id());
        if (in.has_vif_id()) out->set_vif_id(in.vif_id());
        if (in.has_is_vtep()) out->set_is_vtep(in.is_vtep());
        if (in.has_ping_ip()) out->set_ping_ip(in.ping_ip());
    }
    for (const auto& in : source.mgmt_brak_ping_ips()) {
        auto* out = target.add_mgmt_brak_ping_ips();
        if (in.has_host_switch_id()) out->set_host_switch_id(in.host_switch_id());
        if (in.has_ip()) out->set_ip(in.ip());
    }
}

// The text of one stored address with its prefix; IPv6 texts beginning with fe80 are link-local.
void DecodeVtepAddress(const db::IpAddressWithPrefixMsg& stored, sw::VtepMsg& vtep, uint32_t& prefix) {
    std::string text;
    if (stored.has_ipv4()) {
        text = FormatIpv4(stored.ipv4());
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Processed IpAddressWithPrefixMsg IPv4 string: %s", "DecodeIpAddressWithPrefixMsg",
                 text.c_str());
    } else if (stored.has_ipv6()) {
        text = FormatIpv6(stored.ipv6());
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Processed IpAddressWithPrefixMsg IPv6 string: %s", "DecodeIpAddressWithPrefixMsg",
                 text.c_str());
    } else {
        // A stored entry without any address leaves the VTEP and the prefix as they were.
        return;
    }
    // This is how the two addresses that EncodeVtep put into one list are separated. The
    // comparison ignores case.
    if (boost::algorithm::istarts_with(text, "fe80")) {
        vtep.set_ipv6_link_local_address(text);
    } else {
        vtep.set_ipv6_address(text);
        // Only the other branch's prefix goes unreported: link-local entries are stored with the
        // fixed 64, which would hide the configured length. If several addresses come this way,
        // the last one wins.
        prefix = stored.prefix_length();
    }
}

void DecodeProfiles(const db::HostSwitchProfilesMsg& stored, sw::HostSwitchProfilesMsg& target) {
    if (stored.has_uplink_profile())
        DecodeUplinkProfileMsg(stored.uplink_profile(), *target.mutable_uplink_profile());
    if (stored.has_lldp_profile() && stored.lldp_profile().has_send_enabled())
        target.mutable_lldp_profile()->set_send_enabled(stored.lldp_profile().send_enabled());
    if (stored.has_fenwa_profile())
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] FENWA profile not present, skipping it.", "DecodeHostSwitchProfiles");
    if (stored.has_extra_configs_profile())
        CopyPairs(stored.extra_configs_profile().extra_configs(),
                  target.mutable_extra_configs_profile()->mutable_extra_configs());
    // The entry is added before its parts are checked, so a profile without a name or content
    // still keeps its place in the list.
    for (const auto& named : stored.named_uplink_profiles()) {
        auto* out = target.add_named_uplink_profiles();
        if (named.has_name()) out->set_name(named.name());
        if (named.has_uplink_profile())
            DecodeUplinkProfileMsg(named.uplink_profile(), *out->mutable_uplink_profile());
    }
    if (stored.has_high_performance_profile()) {
        const auto& hp = stored.high_performance_profile();
        auto* out = target.mutable_high_performance_profile();
        for (const auto& config : hp.configs()) {
            auto* c = out->add_configs();
            for (const auto& name : config.names()) c->add_names(name);
            for (const auto& value : config.values()) c->add_values(value);
            CopyPairs(config.attributes(), c->mutable_attributes());
            if (config.has_config_type()) {
                // An unknown type leaves only the type unset; the names, values and attributes of
                // this entry are kept.
                if (auto type = DecodeEnum(kHighPerformanceType, config.config_type()))
                    c->set_config_type(*type);
            }
        }
        if (hp.has_revision()) out->set_revision(hp.revision());
    }
}

}  // namespace

std::string FormatIpv4(uint32_t address) {
    char text[16];
    // The shift binds tighter than the mask, so each part is shifted first and then cut to one
    // byte: 0xC0A80105 gives 192, 168, 1 and 5.
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24 & 0xff, address >> 16 & 0xff,
                  address >> 8 & 0xff, address & 0xff);
    return text;
}

// Returns 0 in every case, so the result says nothing about whether the text was a proper uuid.
int EncodeUuidMsg(const std::string& text, db::UuidMsg& target) {
    Util::StringToUuidMsg(text, target);
    return 0;
}

int DecodeUuidMsg(const db::UuidMsg& stored, std::string& text) {
    text = Util::UuidMsgToString(stored);
    return 0;
}

int EncodeIpAddressMsg(const std::string& text, db::IpAddressMsg& target) {
    // Empty text counts as success and sets nothing. EncodeIpAddressWithPrefixMsg has no such
    // exception: there empty text is a parse error, so its callers test for it first.
    if (text.empty()) return 0;
    return FillAddress("EncodeIpAddressMsg", text, target);
}

int EncodeIpAddressWithPrefixMsg(const std::string& text, uint32_t prefixLength,
                                 db::IpAddressWithPrefixMsg& target) {
    // Set before the address is parsed, so bad text leaves an entry with a prefix and no address;
    // DecodeVtepAddress skips such an entry.
    target.set_prefix_length(prefixLength);
    return FillAddress("EncodeIpAddressWithPrefixMsg", text, target);
}

// When neither address is present, `text` keeps what the caller had in it and the result is still
// 0. Callers should therefore pass a fresh string.
int DecodeIpAddressMsg(const db::IpAddressMsg& stored, std::string& text) {
    if (stored.has_ipv4()) {
        text = FormatIpv4(stored.ipv4());
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Processed IpAddressMsg IP string: %s", "DecodeIpAddressMsg", text.c_str());
    } else if (stored.has_ipv6()) {
        text = FormatIpv6(stored.ipv6());
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Processed IpAddressMsg IPv6 string: %s", "DecodeIpAddressMsg", text.c_str());
    }
    return 0;
}

int EncodeUplinkProfileMsg(const sw::UplinkProfileMsg& source, db::UplinkProfileMsg& target) {
    for (const auto& lag : source.lags()) {
        auto* out = target.add_lags();
        if (lag.has_name()) out->set_name(lag.name());
        if (lag.has_id()) out->set_id(lag.id());
        if (lag.has_lacp_mode()) out->set_lacp_mode(EncodeEnum(kLacpMode, lag.lacp_mode()));
        // An algorithm is stored one higher than its switching value, so 4 becomes 5, and a value
        // of 5 or more becomes 0.
        if (lag.has_load_balance_algorithm())
            out->set_load_balance_algorithm(EncodeEnum(kLoadBalance, lag.load_balance_algorithm()));
        if (lag.has_number_of_uplinks()) out->set_number_of_uplinks(lag.number_of_uplinks());
        for (const auto& uplink : lag.uplinks()) EncodeUplink(uplink, *out->add_uplinks());
        if (lag.has_lacp_timeout_type())
            out->set_lacp_timeout_type(EncodeEnum(kLacpTimeout, lag.lacp_timeout_type()));
    }
    // Policies 0 to 2 are stored as 1 to 3. Any other policy is stored as 0 and will be missing
    // after decoding.
    if (source.has_teaming_policy())
        target.set_teaming_policy(EncodeEnum(kTeamingPolicy, source.teaming_policy()));
    for (const auto& uplink : source.active_uplinks()) EncodeUplink(uplink, *target.add_active_uplinks());
    for (const auto& uplink : source.standby_uplinks()) EncodeUplink(uplink, *target.add_standby_uplinks());
    return 0;
}

int DecodeUplinkMsg(const db::UplinkMsg& stored, sw::UplinkMsg& target) {
    if (stored.has_uplink_type()) {
        // An unknown type is logged and left unset, while the name below is still taken over, so
        // one bad value does not cost the whole uplink.
        if (auto type = DecodeEnum(kUplinkType, stored.uplink_type())) target.set_uplink_type(*type);
    }
    if (stored.has_uplink_name()) target.set_uplink_name(stored.uplink_name());
    return 0;
}

// The counterpart of EncodeUplinkProfileMsg; a field added to one needs the same in the other.
// List entries are added before their fields are decoded, so a bad enumeration value does not
// change the number or order of LAGs and uplinks.
int DecodeUplinkProfileMsg(const db::UplinkProfileMsg& stored, sw::UplinkProfileMsg& target) {
    for (const auto& lag : stored.lags()) {
        auto* out = target.add_lags();
        if (lag.has_name()) out->set_name(lag.name());
        if (lag.has_id()) out->set_id(lag.id());
        if (lag.has_lacp_mode()) {
            if (auto v = DecodeEnum(kLacpMode, lag.lacp_mode())) out->set_lacp_mode(*v);
        }
        if (lag.has_load_balance_algorithm()) {
            if (auto v = DecodeEnum(kLoadBalance, lag.load_balance_algorithm()))
                out->set_load_balance_algorithm(*v);
        }
        if (lag.has_number_of_uplinks()) out->set_number_of_uplinks(lag.number_of_uplinks());
        for (const auto& uplink : lag.uplinks()) DecodeUplinkMsg(uplink, *out->add_uplinks());
        if (lag.has_lacp_timeout_type()) {
            if (auto v = DecodeEnum(kLacpTimeout, lag.lacp_timeout_type())) out->set_lacp_timeout_type(*v);
        }
    }
    if (stored.has_teaming_policy()) {
        if (auto v = DecodeEnum(kTeamingPolicy, stored.teaming_policy())) target.set_teaming_policy(*v);
    }
    for (const auto& uplink : stored.active_uplinks()) DecodeUplinkMsg(uplink, *target.add_active_uplinks());
    for (const auto& uplink : stored.standby_uplinks())
        DecodeUplinkMsg(uplink, *target.add_standby_uplinks());
    return 0;
}

int EncodeHostConfigMsg(const sw::HostConfigMsg& source, db::HostConfigMsg& target) {
    // The node id becomes the key of the stored record, so it is checked before the target is
    // touched.
    if (!source.has_transport_node_id()) {
        ULVO_ERROR("44093").put("Failed to set key for hostConfigMsg");
        return -1;
    }
    EncodeUuidMsg(source.transport_node_id(), *target.mutable_id());
    for (const auto& hostSwitch : source.host_switches()) {
        // The entry is added before it is encoded. After -1 the target holds the id, the earlier
        // host switches and an unfinished one, and the caller must not store it.
        if (EncodeHostSwitch(hostSwitch, *target.add_host_switches()) != 0) return -1;
    }
    // The body field is stored under the name delete_marker, and DecodeHostConfigMsg maps it back
    // the same way.
    if (source.has_body()) target.set_delete_marker(source.body());
    if (source.has_ulvo_if_migration())
        EncodeMigration(source.ulvo_if_migration(), *target.mutable_ulvo_if_migration());
    if (source.has_host_id()) EncodeUuidMsg(source.host_id(), *target.mutable_host_id());
    if (source.has_msg_id()) EncodeUuidMsg(source.msg_id(), *target.mutable_msg_id());
    if (source.has_config_revision()) target.set_config_revision(source.config_revision());
    // Node states 0 to 6 and configuration phases 0 to 2 are kept and others become 0.
    // DecodeHostConfigMsg restores neither of them, nor the message id and the revision.
    if (source.has_node_state()) target.set_node_state(EncodeRange(source.node_state(), 6));
    if (source.has_config_phase()) target.set_config_phase(EncodeRange(source.config_phase(), 2));
    return 0;
}

// Decodes the complete host switch, not just its profiles. Values it cannot decode are left unset,
// and the result is 0 in every case.
int DecodeHostSwitchProfiles(const db::HostSwitchMsg& stored, sw::HostSwitchMsg& target) {
    if (stored.has_uuid()) target.set_uuid(stored.uuid());
    if (stored.has_profiles()) DecodeProfiles(stored.profiles(), *target.mutable_profiles());
    for (const auto& pnic : stored.pnics()) {
        auto* out = target.add_pnics();
        if (pnic.has_device_name()) out->set_device_name(pnic.device_name());
        if (pnic.has_uplink_name()) out->set_uplink_name(pnic.uplink_name());
        if (pnic.has_uplink_alias()) out->set_uplink_alias(pnic.uplink_alias());
    }
    // Gathers the one prefix of the host switch from all its VTEPs. The last nonzero one wins:
    // with 64 on the first VTEP and 56 on the second, the text becomes "56".
    uint32_t prefix = 0;
    for (const auto& vtep : stored.vteps()) {
        auto* out = target.add_vteps();
        if (vtep.has_ip_address()) {
            std::string text;
            DecodeIpAddressMsg(vtep.ip_address(), text);
            out->set_ip_address(text);
        }
        if (vtep.has_device_name()) out->set_device_name(vtep.device_name());
        if (vtep.has_mac()) out->set_mac(vtep.mac().mac());
        // Keeps the same range as EncodeVtep: 5 stays 5, and 6 becomes 0. The test comes before
        // the cast, so a large stored value cannot turn negative.
        if (vtep.has_state()) out->set_state(vtep.state() <= 5 ? static_cast<int32_t>(vtep.state()) : 0);
        uint32_t vtepPrefix = 0;
        for (const auto& address : vtep.ipv6_addresses()) DecodeVtepAddress(address, *out, vtepPrefix);
        // A VTEP with only a link-local address reports 0 here and must not wipe the prefix found
        // on an earlier one.
        if (vtepPrefix != 0) prefix = vtepPrefix;
    }
    if (prefix != 0) target.set_ipv6_prefix_length(std::to_string(prefix));
    for (const auto& zone : stored.transport_zone_ids())
        target.add_transport_zone_ids(Util::UuidMsgToString(zone));
    if (stored.has_vlan()) target.set_vlan(stored.vlan());
    if (stored.has_mtu()) target.set_mtu(stored.mtu());
    if (stored.has_name()) target.set_name(stored.name());
    // The test for an entry is needed because EncodeSubnet leaves the message present but without
    // addresses for an IPv6 mask. The first address is the mask itself, so the stored prefix
    // length is not needed.
    if (stored.has_subnet_mask() && stored.subnet_mask().addresses_size() > 0) {
        target.set_subnet_mask(FormatIpv4(stored.subnet_mask().addresses(0)));
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Processed IpSubnetAddressMsg IP string: %s", "DecodeIpSubnetAddressMsg",
                 target.subnet_mask().c_str());
    }
    if (stored.has_default_gateway()) {
        // A new string each time, so a stored message without an address gives an empty gateway
        // and not the text of an earlier one. Encoding treats that empty text like an absent
        // gateway.
        std::string text;
        DecodeIpAddressMsg(stored.default_gateway(), text);
        target.set_default_gateway(text);
    }
    if (stored.has_static_ip_assignment()) target.set_static_ip_assignment(stored.static_ip_assignment());
    if (stored.has_ip_pool_assignment()) target.set_ip_pool_assignment(stored.ip_pool_assignment());
    if (stored.has_mode()) {
        if (auto mode = DecodeEnum(kSwitchMode, stored.mode())) target.set_mode(*mode);
    }
    for (const auto& cpu : stored.cpu_config()) {
        auto* out = target.add_cpu_config();
        if (cpu.has_numa_node()) out->set_numa_node(cpu.numa_node());
        if (cpu.has_lcore_count()) out->set_lcore_count(cpu.lcore_count());
    }
    if (stored.has_ip_pool_id()) target.set_ip_pool_id(stored.ip_pool_id());
    for (const auto& id : stored.uplink_switch_ids()) target.add_uplink_switch_ids(Util::UuidMsgToString(id));
    if (stored.has_ipv6_default_gateway()) {
        std::string text;
        DecodeIpAddressMsg(stored.ipv6_default_gateway(), text);
        target.set_ipv6_default_gateway(text);
    }
    return 0;
}

// The configuration fields are filled before the header is looked at, so after -1 the target is
// already filled while the reply details may be missing.
int DecodeHostConfigMsg(const db::RealizedHostConfigMsg& realized, sw::HostConfigMsg& target,
                        std::string& correlationId, std::string& replyTo) {
    if (realized.has_id()) target.set_transport_node_id(Util::UuidMsgToString(realized.id()));
    if (realized.has_delete_marker()) target.set_body(realized.delete_marker());
    if (realized.has_result_message()) target.set_result_message(realized.result_message());
    if (realized.has_host_id()) target.set_host_id(Util::UuidMsgToString(realized.host_id()));
    for (const auto& hostSwitch : realized.host_switches())
        DecodeHostSwitchProfiles(hostSwitch, *target.add_host_switches());
    if (realized.has_result_code()) target.set_result_code(static_cast<int32_t>(realized.result_code()));
    if (!realized.has_header() || !realized.header().has_raw_header()) {
        ULVO_LOG(LOG_LEVEL_ERROR).put("AMQP headers not found for Realized HostConfigMsg\n");
        return -1;
    }
    // Refers to the bytes inside `realized`, which the iterator goes on reading, so that message
    // must stay unchanged until the loop is done.
    const std::string& raw = realized.header().raw_header();
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Iterating headers of HostConfigMsg response...\n", "DecodeHostConfigMsg");
    bsonlegacy::bson_iterator it;
    // The size is passed along because the document is binary and may contain zero bytes.
    if (!bsonlegacy::bson_iterator_from_data(&it, raw.data(), raw.size())) {
        ULVO_LOG(LOG_LEVEL_ERROR)
            .put("[%s] stored header of [%lu] bytes is no whole document", "DecodeHostConfigMsg",
                 static_cast<unsigned long>(raw.size()));
        return -1;
    }
    bsonlegacy::bson_type type;
    // The loop stops both at the proper end and at damaged data, so the check after it is needed
    // to tell the two apart.
    while ((type = bsonlegacy::bson_iterator_next(&it)) != bsonlegacy::BSON_EOO) {
        // The string accessor is used only on string elements; elements of other types are logged
        // by type number and skipped.
        if (type == bsonlegacy::BSON_STRING) {
            const std::string key = bsonlegacy::bson_iterator_key(&it);
            const std::string value = bsonlegacy::bson_iterator_string(&it);
            ULVO_LOG(LOG_LEVEL_DEBUG).put("BSON_STRING key:[%s] value:[%s]\n", key.c_str(), value.c_str());
            // A header without this key is no error: the function returns 0 and the caller's text
            // stays as it was. If a key occurs twice, the later value wins.
            if (key == "amqp_correlationId") correlationId = value;
            if (key == "amqp_replyTo") replyTo = value;
        } else {
            ULVO_LOG(LOG_LEVEL_DEBUG).put("BSON Type [%d]\n", static_cast<int>(type));
        }
    }
    // By now the correlation id and reply address may already have been taken from the part before
    // the damage, so they must not be used after -1.
    if (bsonlegacy::bson_iterator_corrupt(&it)) {
        ULVO_LOG(LOG_LEVEL_ERROR).put("[%s] stored header is malformed", "DecodeHostConfigMsg");
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Iterating headers done\n");
    return 0;
}

int DecodeOpaqueLogSwitchMsg(const db::OpaqueLogSwitchConfigMsg& newObject,
                             const db::OpaqueLogSwitchConfigOpMsg& op,
                             const db::OpaqueLogSwitchConfigMsg& oldObject, sw::LogicalSwitchMsg& target) {
    // The entry is added in every case, also when the operation is missing or unknown; the caller
    // then finds an entry without an operation.
    auto* entry = target.add_logical_switches();
    if (newObject.has_uuid()) entry->set_uuid(Util::UuidMsgToString(newObject.uuid()));
    if (newObject.has_revision()) entry->set_revision(newObject.revision());
    if (newObject.has_transport_zone_uuid())
        entry->set_transport_zone_id(Util::UuidMsgToString(newObject.transport_zone_uuid()));
    if (newObject.has_name()) entry->set_name(newObject.name());
    if (newObject.has_segment_path()) entry->set_segment_path(newObject.segment_path());
    std::string text = "LS Name " + newObject.name() + "Segment Path " + newObject.segment_path();
    if (op.has_operation() && op.operation().has_op_code()) {
        switch (op.operation().op_code()) {
            // Stored operation codes become switching operations: 7 gives 0, 12 gives 1 and 8
            // gives 2. AddLogicalSwitchUpdate records 0 and 1 as create or update and 2 as a
            // delete.
            case 7:
                entry->set_operation(0);
                text += " Set OP";
                break;
            case 12:
                entry->set_operation(1);
                text += " Update OP";
                break;
            case 8:
                entry->set_operation(2);
                text = "LS Name " + oldObject.name() + " Clear OP";
                // For a removal, the revision and transport zone of the old object replace those
                // of the new one where present. AddLogicalSwitchUpdate refuses an entry that lacks
                // either, so a delete depends on them. The uuid still comes from the new object.
                if (oldObject.has_revision()) entry->set_revision(oldObject.revision());
                if (oldObject.has_transport_zone_uuid())
                    entry->set_transport_zone_id(Util::UuidMsgToString(oldObject.transport_zone_uuid()));
                break;
            default:
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Invalid enum for Logical switch operation", "DecodeOpaqueLogSwitchMsg");
                // An unknown code is logged but still returns 0, so the result does not show that
                // the operation was left unset.
                return 0;
        }
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("LS Decoder [%s]", text.c_str());
    return 0;
}

}  // namespace zem::zema
