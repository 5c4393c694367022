/*
 * Keeps one constant table that pairs a switching type name with its field name and direction
 * flags, and offers it whole or by name. VekClientSwitching looks up one row by type name to fill
 * an outgoing message, and walks the rows in order to find the payload of an answer. It resolves
 * the field names through protobuf reflection, so they must be spelled as in the schema.
 */
#include "vekclient/feature/switching_message_map.h"

#include <iterator>

namespace zem {

namespace {

// Row order is precedence: an answer that carries both host_config_msg and vif_msg is delivered as
// host_config_msg. The flags stand in the order outgoing, incoming, replyOrder;
// app_init_config_ack_msg has none of them set, so GetRequestMsg refuses it although the row
// exists.
const SwitchingMessageRow kRows[] = {
    {kAppInitMsgType, "app_init_msg", true, false, false},
    {kAppInitConfigMsgType, "app_init_config_msg", false, true, false},
    {kAppInitConfigAckMsgType, "app_init_config_ack_msg", false, false, false},
    {"com.tarvex.zem.switching.HostConfigMsg", "host_config_msg", true, true, true},
    {"com.tarvex.zem.switching.HostConfigAckMsg", "host_config_ack_msg", true, true, true},
    {"com.tarvex.zem.switching.VifMsg", "vif_msg", true, true, true},
    {"com.tarvex.zem.switching.MaintenanceModeConfigMsg", "maintenance_mode_config_msg", true, true, true},
    {"com.tarvex.zem.switching.MaintenanceModeConfigResultMsg", "maintenance_mode_config_result_msg", true,
     true, true},
    {"com.tarvex.zem.switching.LogicalSwitchMsg", "logical_switch_msg", true, true, true},
    {"com.tarvex.zem.switching.LogicalSwitchBulkMsg", "logical_switch_bulk_msg", true, true, true},
    {"com.tarvex.zem.switching.TransportNodeEventMsg", "transport_node_event_msg", true, true, true},
    {"com.tarvex.zem.switching.ChecksumMsg", "checksum_msg", true, true, true},
    {"com.tarvex.zem.switching.HostProfileMsg", "host_profile_msg", true, true, true},
    {"com.tarvex.zem.switching.TransportNodeHostSwitchesMigrationMsg",
     "transport_node_host_switches_migration_msg", true, true, true},
    {"com.tarvex.zem.switching.VTEPRecoveryRequestMsg", "vtep_recovery_request_msg", true, true, false},
    {"com.tarvex.zem.switching.VTEPRecoveryResultMsg", "vtep_recovery_result_msg", true, true, false},
    {"com.tarvex.zem.switching.VTEPAdminStateMgmtRequestMsg", "vtep_admin_state_mgmt_request_msg", true, true,
     false},
    {"com.tarvex.zem.switching.VTEPAdminStateMgmtResultMsg", "vtep_admin_state_mgmt_result_msg", true, true,
     false},
    {"com.tarvex.zem.switching.VtepIPSyncMsg", "vtep_ip_sync_msg", true, true, false},
    {"com.tarvex.zem.switching.TransportNodeJobMsg", "transport_node_job_msg", true, true, false},
};

}  // namespace

const SwitchingMessageRow* SwitchingMessageRows(size_t* count) {
    *count = std::size(kRows);
    return kRows;
}

const SwitchingMessageRow* FindSwitchingMessageRow(const std::string& typeName) {
    // Exact, case-sensitive comparison, row by row; the result points into kRows and stays valid.
    for (const SwitchingMessageRow& row : kRows) {
        if (typeName == row.typeName) return &row;
    }
    return nullptr;
}

}  // namespace zem
