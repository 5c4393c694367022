// The host's part of the inventory: the three host tools read through the command runner (real
// child processes printing captured tables), the column reader, FASC flags with and without the
// INTR columns, the update comparison, and the capability files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/zemda/sync_data_parser.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace ZemUlvoDa {
namespace {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::HostMsg;

const char* kVirtualNics =
    "Interface  Port Group  IP Family IP Address     Netmask         Broadcast       MAC Address       MTU   "
    "TSO MSS   Enabled Type                NetStack\n"
    "knic0      Management  IPv4      10.1.1.5       255.255.255.0   10.1.1.255      02:4b:7d:01:02:03 1500  "
    "65535     true    STATIC              defaultTcpipStack\n"
    "knic0      Management  IPv6      fe80::1        64              N/A             02:4b:7d:01:02:03 9000  "
    "65535     true    STATIC, PREFERRED   defaultTcpipStack\n"
    "knic1      migration   IPv4      10.2.2.5       N/A             10.2.2.255      02:4b:7d:01:02:04 1500  "
    "65535     false   DHCP                migration\n";

const char* kPhysicalNics =
    "Name    PCI Device    Driver  Admin Status  Link Status  Speed  Duplex  MAC Address        MTU   "
    "Description\n"
    "--------------------------------------------------------------------------------------------------------"
    "----\n"
    "pnic0   0000:01:00.0  ixgben  Up            Up           10000  Full    02:4b:7d:aa:bb:00  1500  NIC 0\n"
    "pnic1   0000:01:00.1  ixgben  Up            Down         0      Half    02:4b:7d:aa:bb:01  9000  NIC "
    "1\n";

const char* kFascWithIntr =
    "Name    Driver  FASC Capable  FASC Driven  INTR Capable  INTR Enabled  MAC Address        Description\n"
    "pnic0   ixgben  True          True         True          False         02:4b:7d:aa:bb:00  x\n"
    "pnic9   ixgben  True          False        False         False         02:4b:7d:aa:bb:09  y\n";

const char* kFascWithoutIntr =
    "Name    Driver  FASC Capable  FASC Driven  MAC Address        Description\n"
    "pnic1   ixgben  True          False        02:4b:7d:aa:bb:01  x\n";

class HostInventory : public ::testing::Test {
  protected:
    // A tool that prints `table` and exits with `status`.
    std::string Tool(const std::string& name, const std::string& table, int status = 0) {
        const std::string data = dir_.Write(name + ".txt", table);
        const std::string path =
            dir_.Write(name, "#!/bin/sh\n/bin/cat " + data + "\nexit " + std::to_string(status) + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    SyncDataParser::Options Options(const std::string& virt, const std::string& phys,
                                    const std::string& fasc) {
        SyncDataParser::Options o;
        o.virtualNics = {Tool("braknic", virt) + " -l", "get host virtual interfaces information"};
        o.physicalNics = {Tool("pramcli", phys) + " network nic list",
                          "get host physical interfaces information"};
        o.fascNics = {Tool("nics", fasc) + " -e", "get host dpdk physical interfaces information"};
        o.capabilityDir = dir_.Path("capability/");
        return o;
    }

    static ParsedInventoryObject Host(PropertyMap properties) {
        auto host = boost::make_shared<UlvoHost>();
        host->properties = std::move(properties);
        host->mgmtNicDevices = {"knic0"};
        return {"enter", host, nullptr};
    }

    zem::test_support::SyslogCapture syslog_;
    zem::test_support::TempDir dir_{"zemdahost"};
};

TEST_F(HostInventory, KernelAndPhysicalNicsWithFascFlags) {
    SyncDataParser parser(Options(kVirtualNics, kPhysicalNics, kFascWithIntr));
    auto out = parser.GetDcMessages(Host({{"config.network.nics", "Changed"},
                                          {"config.network.nics.vnic.knic0", "Changed"},
                                          {"config.network.nics.vnic.knic0.LportAttachmentId", "lp-mgmt"},
                                          {"config.network.nics.vnic.knic1.BackingType", "empty"},
                                          {"config.network.dnsConfig.fqdn", "h1.example"},
                                          {"config.certificate", "None"}}),
                                    true);
    ASSERT_EQ(out.size(), 1u);
    const HostMsg& host = out.front().inventory_object().host();
    ASSERT_EQ(host.interfaces_size(), 4);
    const auto& knic0 = host.interfaces(0);
    EXPECT_EQ(knic0.name(), "knic0");
    EXPECT_EQ(knic0.interface_kind(), 1);
    ASSERT_EQ(knic0.entries_size(), 2) << "one interface for both families";
    EXPECT_EQ(knic0.entries(0).ip_address(), "10.1.1.5");
    EXPECT_EQ(knic0.entries(0).address_kind(), 1);
    EXPECT_FALSE(knic0.entries(1).has_broadcast()) << "N/A leaves the field unset";
    EXPECT_EQ(knic0.mtu(), 9000) << "the later row's MTU wins";
    EXPECT_EQ(knic0.feature_flags(), 4);
    EXPECT_EQ(knic0.lport_attachment_id(), "lp-mgmt");
    EXPECT_EQ(knic0.backing_connection_cookie(), "0");
    EXPECT_TRUE(knic0.management());
    const auto& knic1 = host.interfaces(1);
    EXPECT_FALSE(knic1.entries(0).has_netmask());
    EXPECT_EQ(knic1.entries(0).address_kind(), 0);
    EXPECT_EQ(knic1.admin_state(), 0);
    EXPECT_FALSE(knic1.has_management());
    const auto& pnic0 = host.interfaces(2);
    EXPECT_EQ(pnic0.name(), "pnic0");
    EXPECT_EQ(pnic0.interface_kind(), 0);
    EXPECT_EQ(pnic0.mtu(), 1500);
    EXPECT_EQ(pnic0.entries(0).mac_address(), "02:4b:7d:aa:bb:00");
    EXPECT_EQ(pnic0.feature_flags(), 1 | 2 | 8);
    EXPECT_EQ(host.interfaces(3).admin_state(), 0) << "fifth word Down";
    EXPECT_EQ(host.interfaces(3).link_state(), 1) << "fourth word Up";
    EXPECT_EQ(syslog_.MessagesContaining("InterfaceMsg pnic9 is not listed by").size(), 1u);
    // Host entries: the type first, "None" sent empty.
    EXPECT_EQ(host.entries(0).key(), 1);
    EXPECT_EQ(host.entries(0).value(), "ULVO");
    bool certificate = false;
    for (const auto& e : host.entries()) certificate |= e.key() == 4 && e.value().empty();
    EXPECT_TRUE(certificate);
}

TEST_F(HostInventory, FascWithoutIntrColumnsAndAMissingKernelColumn) {
    std::string broken = kVirtualNics;
    broken.replace(broken.find("Netmask"), 7, "NetMask");
    SyncDataParser parser(Options(broken, kPhysicalNics, kFascWithoutIntr));
    auto out = parser.GetDcMessages(Host({{"config.network.nics", "Changed"}}), true);
    const HostMsg& host = out.front().inventory_object().host();
    ASSERT_EQ(host.interfaces_size(), 2) << "no kernel NICs, both physical ones";
    EXPECT_EQ(host.interfaces(1).feature_flags(), 1);
    EXPECT_EQ(
        syslog_.MessagesContaining("Failed to parse postion of Netmask in header of Virtual Nics output")
            .size(),
        1u);
}

TEST_F(HostInventory, UpdatesAreComparedWithTheLastHostMessage) {
    SyncDataParser parser(Options(kVirtualNics, kPhysicalNics, kFascWithIntr));
    parser.GetDcMessages(Host({{"config.product.version", "8.0"}, {"config.product.build", "100"}}), true);
    EXPECT_TRUE(parser.GetDcMessages(Host({{"config.product.version", "8.0"}}), false).empty())
        << "nothing changed";
    auto changed = parser.GetDcMessages(Host({{"config.product.version", "8.1"}}), false);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.front().message_type(), 4);
    EXPECT_EQ(changed.front().inventory_object().host().entries_size(), 1)
        << "the update holds the new entry only";
    EXPECT_EQ(parser.lastHostMsg().entries_size(), 3) << "the baseline keeps the others";
}

TEST_F(HostInventory, CommandRunnerResults) {
    SyncDataParser parser;
    std::string out;
    const std::string big(5000, 'b');
    EXPECT_EQ(parser.ExecuteCommand({Tool("big", big, 1), "big"}, out), 1) << "a non-zero exit is returned";
    EXPECT_EQ(out, big);

    out.clear();
    EXPECT_EQ(parser.ExecuteCommand({dir_.Path("missing-tool"), "missing"}, out), -1);

    out.clear();
    const std::string killer = dir_.Write("killer", "#!/bin/sh\necho partial\nkill -9 $$\n");
    ::chmod(killer.c_str(), 0755);
    EXPECT_EQ(parser.ExecuteCommand({killer, "killed"}, out), -1) << "a tool killed by a signal failed";
    EXPECT_EQ(syslog_.MessagesContaining("Child process terminated abnormally").size(), 1u);

    out.clear();
    EXPECT_EQ(parser.ExecuteCommand({"/bin/echo a b c d e", "six words"}, out), -1) << "at most five words";

    out.clear();
    SyncDataParser::Options quick;
    quick.commandTimeout = std::chrono::milliseconds(300);
    SyncDataParser hurried(quick);
    const std::string hung = dir_.Write("hung", "#!/bin/sh\nexec sleep 30\n");
    ::chmod(hung.c_str(), 0755);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hurried.ExecuteCommand({hung, "hung"}, out), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    out.clear();
    const std::string endless = dir_.Write("endless", "#!/bin/sh\nexec /usr/bin/yes\n");
    ::chmod(endless.c_str(), 0755);
    // Past the cap its output is dropped, not the tool: it runs until its time-out ends it.
    EXPECT_EQ(hurried.ExecuteCommand({endless, "endless"}, out), -1) << "a tool that prints without end";
    EXPECT_LE(out.size(), SyncDataParser::kMaxCommandOutputBytes);
    EXPECT_EQ(syslog_.MessagesContaining("past its output cap of").size(), 1u);
    EXPECT_EQ(syslog_.MessagesContaining("Command for endless did not finish in 300 ms").size(), 1u);

    out.clear();
    EXPECT_EQ(parser.ExecuteCommand({Tool("quiet", ""), "quiet"}, out), 0);
    EXPECT_EQ(syslog_.MessagesContaining("ReadBuf failed with bytes read 0, error 0").size(), 1u);
}

TEST_F(HostInventory, CapabilityFiles) {
    std::filesystem::create_directories(dir_.Path("capability/sub"));
    dir_.Write("capability/a.xml",
               "<capabilityList><capability><key>k1</key><description>d1</description><version>2</version>"
               "<detail>x</detail><detailtype>t</detailtype></capability><capability><key>k2</key>"
               "<description>d2</description><version>3</version><detail>y</detail></capability>"
               "</capabilityList>");
    dir_.Write("capability/b.xml",
               "<capabilityList><capability><key>k3</key><description>d</description><version>two</version>"
               "<detail>z</detail><detailtype>t</detailtype></capability></capabilityList>");
    SyncDataParser::Options o;
    o.capabilityDir = dir_.Path("capability/");
    SyncDataParser parser(o);
    HostMsg msg;
    parser.AddCapabilities(msg);
    ASSERT_EQ(msg.capabilities_size(), 3);
    std::map<std::string, const tarvex::zem::oxa::CapabilityEntryMsg*> byKey;
    for (const auto& c : msg.capabilities()) byKey[c.key()] = &c;
    EXPECT_EQ(byKey["k1"]->version(), 2);
    EXPECT_EQ(byKey["k1"]->detail_type(), "t");
    EXPECT_EQ(byKey["k2"]->detail(), "y");
    EXPECT_FALSE(byKey["k2"]->has_detail_type());
    EXPECT_EQ(syslog_.MessagesContaining("Error in parsing XML file").size(), 2u);

    SyncDataParser::Options none;
    none.capabilityDir = dir_.Path("nothing/");
    HostMsg empty;
    SyncDataParser(none).AddCapabilities(empty);
    EXPECT_EQ(empty.capabilities_size(), 0);
}

TEST(ColumnValue, CellsBetweenColumnStarts) {
    const std::vector<std::string> names = {"A", "Bee", "C"};
    const std::vector<size_t> pos = {0, 4, 9};
    EXPECT_EQ(GetColumnValue(pos, names, "A", "x1  yy   z"), "x1");
    EXPECT_EQ(GetColumnValue(pos, names, "Bee", "x1  yy   z"), "yy");
    EXPECT_EQ(GetColumnValue(pos, names, "Bee", "x1"), "") << "row ends before the column";
    EXPECT_EQ(GetColumnValue(pos, names, "C", "x1  yy   z"), "") << "the last column is never read";
    EXPECT_EQ(GetColumnValue(pos, names, "Nope", "x1"), "");
}

}  // namespace
}  // namespace ZemUlvoDa
