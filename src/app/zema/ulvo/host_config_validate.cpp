#include "app/zema/ulvo/host_config_validate.h"

#include <functional>

namespace zem::zema {

namespace sw = tarvex::zem::switching;

namespace {

// Calls `check` with (field path, value) for every checked field until it returns false.
class FieldWalker {
  public:
    using Check = std::function<bool(const std::string& path, const std::string& value)>;
    explicit FieldWalker(Check check) : check_(std::move(check)) {}

    bool Field(const std::string& path, const std::string& value) {
        return stopped_ || (stopped_ = !check_(path, value));
    }

    void Switch(const std::string& at, const sw::HostSwitchMsg& hs) {
        Field(at + ".uuid", hs.uuid());
        Field(at + ".name", hs.name());
        for (int i = 0; i < hs.transport_zone_ids_size(); ++i)
            Field(at + ".transport_zone_ids[" + std::to_string(i) + "]", hs.transport_zone_ids(i));
        for (int i = 0; i < hs.uplink_switch_ids_size(); ++i)
            Field(at + ".uplink_switch_ids[" + std::to_string(i) + "]", hs.uplink_switch_ids(i));
        for (int i = 0; i < hs.pnics_size(); ++i) {
            const std::string p = at + ".pnics[" + std::to_string(i) + "]";
            Field(p + ".device_name", hs.pnics(i).device_name());
            Field(p + ".uplink_name", hs.pnics(i).uplink_name());
        }
        for (int i = 0; i < hs.vteps_size(); ++i) {
            const std::string p = at + ".vteps[" + std::to_string(i) + "]";
            Field(p + ".device_name", hs.vteps(i).device_name());
            Field(p + ".ip_address", hs.vteps(i).ip_address());
            Field(p + ".ipv6_address", hs.vteps(i).ipv6_address());
        }
        Field(at + ".subnet_mask", hs.subnet_mask());
        Field(at + ".default_gateway", hs.default_gateway());
        Field(at + ".ipv6_prefix_length", hs.ipv6_prefix_length());
        Field(at + ".ipv6_default_gateway", hs.ipv6_default_gateway());
        Field(at + ".router_mac", hs.router_mac());
        for (int i = 0; i < hs.lag_migration_pnics_size(); ++i)
            Field(at + ".lag_migration_pnics[" + std::to_string(i) + "]", hs.lag_migration_pnics(i));
        for (int i = 0; i < hs.lag_migration_lag_uplinks_size(); ++i)
            Field(at + ".lag_migration_lag_uplinks[" + std::to_string(i) + "]",
                  hs.lag_migration_lag_uplinks(i));
        if (hs.has_profiles() && hs.profiles().has_uplink_profile())
            UplinkProfile(at + ".profiles.uplink_profile", hs.profiles().uplink_profile());
        if (hs.has_profiles()) {
            for (int i = 0; i < hs.profiles().named_uplink_profiles_size(); ++i) {
                const auto& named = hs.profiles().named_uplink_profiles(i);
                const std::string p = at + ".profiles.named_uplink_profiles[" + std::to_string(i) + "]";
                Field(p + ".name", named.name());
                if (named.has_uplink_profile()) UplinkProfile(p + ".uplink_profile", named.uplink_profile());
            }
            // Written as key=value pairs joined by "," into the switch's parameter string.
            const auto& extra = hs.profiles().extra_configs_profile().extra_configs();
            for (int i = 0; i < extra.size(); ++i) {
                const std::string p =
                    at + ".profiles.extra_configs_profile.extra_configs[" + std::to_string(i) + "]";
                Field(p + ".key", extra.Get(i).key());
                Field(p + ".value", extra.Get(i).value());
            }
        }
    }

    void UplinkProfile(const std::string& at, const sw::UplinkProfileMsg& up) {
        for (int i = 0; i < up.lags_size(); ++i) {
            const std::string p = at + ".lags[" + std::to_string(i) + "]";
            Field(p + ".name", up.lags(i).name());
            Field(p + ".id", up.lags(i).id());
            for (int j = 0; j < up.lags(i).uplinks_size(); ++j)
                Field(p + ".uplinks[" + std::to_string(j) + "].uplink_name",
                      up.lags(i).uplinks(j).uplink_name());
        }
        for (int i = 0; i < up.active_uplinks_size(); ++i)
            Field(at + ".active_uplinks[" + std::to_string(i) + "].uplink_name",
                  up.active_uplinks(i).uplink_name());
        for (int i = 0; i < up.standby_uplinks_size(); ++i)
            Field(at + ".standby_uplinks[" + std::to_string(i) + "].uplink_name",
                  up.standby_uplinks(i).uplink_name());
        for (int i = 0; i < up.named_teamings_size(); ++i)
            Field(at + ".named_teamings[" + std::to_string(i) + "].name", up.named_teamings(i).name());
    }

    void Migration(const std::string& at, const sw::UlvoMgmtIfMigrationMsg& m) {
        for (int i = 0; i < m.to_logical_switch_size(); ++i) {
            const auto& e = m.to_logical_switch(i);
            const std::string p = at + ".to_logical_switch[" + std::to_string(i) + "]";
            Field(p + ".vnic_id", e.vnic_id());
            Field(p + ".logical_switch_id", e.logical_switch_id());
            Field(p + ".host_switch_id", e.host_switch_id());
            Field(p + ".vif_id", e.vif_id());
            Field(p + ".logical_port_id", e.logical_port_id());
            Field(p + ".ping_ip", e.ping_ip());
            Field(p + ".group_id", e.group_id());
        }
        for (int i = 0; i < m.to_mudo_size(); ++i) {
            const auto& e = m.to_mudo(i);
            const std::string p = at + ".to_mudo[" + std::to_string(i) + "]";
            Field(p + ".vnic_id", e.vnic_id());
            Field(p + ".port_group_name", e.port_group_name());
            Field(p + ".host_switch_id", e.host_switch_id());
        }
        for (int i = 0; i < m.mgmt_brak_ping_ips_size(); ++i) {
            const std::string p = at + ".mgmt_brak_ping_ips[" + std::to_string(i) + "]";
            Field(p + ".host_switch_id", m.mgmt_brak_ping_ips(i).host_switch_id());
            Field(p + ".ip", m.mgmt_brak_ping_ips(i).ip());
        }
    }

  private:
    Check check_;
    bool stopped_ = false;
};

}  // namespace

bool HasHelperSeparator(const std::string& value) {
    return value.find_first_of(kHelperSeparators) != std::string::npos;
}

std::string FindUnsafeHelperValue(const sw::HostConfigMsg& msg) {
    std::string refusal;
    FieldWalker walker([&refusal](const std::string& path, const std::string& value) {
        if (!HasHelperSeparator(value)) return true;
        refusal = "Invalid character in " + path + ": [" + value + "]";
        return false;
    });
    walker.Field("transport_node_id", msg.transport_node_id());
    for (int i = 0; i < msg.host_switches_size(); ++i)
        walker.Switch("host_switches[" + std::to_string(i) + "]", msg.host_switches(i));
    if (msg.has_ulvo_if_migration()) walker.Migration("ulvo_if_migration", msg.ulvo_if_migration());
    return refusal;
}

}  // namespace zem::zema
