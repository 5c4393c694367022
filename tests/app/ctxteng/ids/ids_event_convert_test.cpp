/*
 * Checks how JSON text from the IDS engine becomes an IdsEvent record, and how such a record then
 * fills the EventInfo and PcapMsg messages. Many cases start from the complete alert in kAlert,
 * change one piece of its text and look at one resulting field plus the logged error, so the exact
 * spelling and spacing of kAlert matter to the string searches. Text reaches a record by two
 * routes: a conversion that logs its faults, or ConvertDatagram, which parses once and hands the
 * faults back in a DatagramFaults. Several tests run both routes and require equal results.
 * rapidjson's own tree parse is the reference for which texts are refused, and for the reason and
 * offset reported.
 */
#include "app/ctxteng/ids/ids_event_convert.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/syslog_capture.h"

namespace IdsEvtEng {
namespace {

using tarvex::zem::context::ids::EventInfo;
using tarvex::zem::context::ids::PcapMsg;
using zem::test_support::SyslogCapture;

// A full alert as the IDS engine writes it.
const char* const kAlert = R"({
  "timestamp": "2024-03-05 10:11:12", "flow_id": 1234567890123, "event_type": "alert",
  "src_ip": "10.0.0.1", "src_port": 40000, "dest_ip": "10.0.0.2", "dest_port": 80,
  "proto": "TCP", "app_proto": "http", "direction": "to_server", "snip_ts_us": 1700000000000000,
  "alert": {"action": "drop", "signature_id": 2010935, "signature": "ET SCAN", "severity": 2,
            "target": {"ip": "10.0.0.2", "port": 80},
            "metadata": {"flip_endpoints": ["false", "TRUE"], "detector_id": [12], "ids_mode": ["ids"]}},
  "flow": {"bytes_toserver": 1500, "bytes_toclient": 300},
  "http": {"url": "/index.html"},
  "zem_metadata": {"flow_src_ip": "10.0.0.1", "flow_dest_ip": "10.0.0.2", "flow_dir": 1,
                   "user_id": 77, "rule_id": 1001, "profile_id": "prof-1", "vnic_id": 3,
                   "vm_uuid": "vm-1", "lsp_uuid": "lsp-1", "session_dir": "source", "event_dir": "both"}
})";

// A failed conversion is not reported here: the record just keeps its initial values, so a caller
// has to look at type, which stays 0 after a parse error. Because the record is new on each call,
// a value seen in a test either came from this text or is a default.
IdsEvent FromAlert(const std::string& json) {
    IdsEvent e;
    ConvertJsonToEvent(json, &e);
    return e;
}

// The full alert with the first `from` in it replaced by `to`.
std::string AlertWith(const std::string& from, const std::string& to) {
    std::string json = kAlert;
    const size_t at = json.find(from);
    // Passing npos on to std::string::replace would throw std::out_of_range, so a missing pattern
    // is caught first. ADD_FAILURE marks the test as failed without stopping it, and returning the
    // unchanged alert lets the remaining cases of a table run.
    if (at == std::string::npos) {
        ADD_FAILURE() << "not in the alert: " << from;
        return json;
    }
    return json.replace(at, from.size(), to);
}

// A result of 0 has two meanings: the text could not be used, or it is good JSON of a type that is
// not handled, such as "stats". The log tells them apart. The type name is compared with case, so
// "Alert" gives 0 where "alert" gives 1.
TEST(IdsEventConvertTest, ProbeResults) {
    struct Case {
        const char* json;
        int want;
        const char* log;
    };
    const Case cases[] = {
        {"", 0, "ConvertJsonGetEventType: 172: Empty parse string"},
        {"{}", 0, "ConvertJsonGetEventType: Exception while retrieving event type from JSON"},
        {"{not json", 0, "ConvertJsonGetEventType: Exception while parsing JSON string"},
        {R"({"event_type":"alert"})", 1, nullptr},
        {R"({"event_type":"flow-snip"})", 2, nullptr},
        {R"({"event_type":"Alert"})", 0, nullptr},
        {R"({"event_type":"stats"})", 0, nullptr},
    };
    for (const Case& c : cases) {
        // Built inside the loop so that a count of 1 refers to this case alone and not to lines
        // left by earlier ones.
        SyslogCapture logs;
        EXPECT_EQ(ConvertJsonGetEventType(c.json), c.want) << c.json;
        // A null log means that nothing is checked about logging, not that the case is known to
        // log nothing.
        if (c.log) {
            EXPECT_EQ(logs.Count(c.log), 1u) << c.json << "\n" << logs.All();
        }
    }
}

// The baseline for the tables below: each of them changes one piece of this alert, so a failure
// here explains failures there. Words in the JSON become small codes in the record, for example
// "drop" to action 1, "to_server" to direction 2, "source" to sessionDir 1 and "both" to eventDir
// 3.
TEST(IdsEventConvertTest, FullAlertFillsEveryField) {
    IdsEvent e = FromAlert(kAlert);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.flowId, 1234567890123u);
    EXPECT_EQ(e.srcIp, "10.0.0.1");
    EXPECT_EQ(e.destIp, "10.0.0.2");
    EXPECT_EQ(e.srcPort, 40000);
    EXPECT_EQ(e.destPort, 80);
    EXPECT_EQ(e.proto, "TCP");
    EXPECT_EQ(e.appProto, "http");
    EXPECT_EQ(e.snipTsUs, 1700000000000000u);
    EXPECT_EQ(e.signatureId, 2010935);
    EXPECT_EQ(e.signature, "ET SCAN");
    // The role comes from comparing two address pairs. Here src_ip and dest_ip equal flow_src_ip
    // and flow_dest_ip, which gives 1; the same two addresses crossed give 2, and a pair that fits
    // neither way gives 0 with an error.
    EXPECT_EQ(e.attackerRole, 1);
    EXPECT_EQ(e.flowDir, 1);
    EXPECT_EQ(e.action, 1);
    EXPECT_EQ(e.userId, 77u);
    EXPECT_EQ(e.ruleId, 1001);
    EXPECT_EQ(e.profileId, "prof-1");
    EXPECT_EQ(e.vmUuid, "vm-1");
    EXPECT_EQ(e.vnicId, 3);
    EXPECT_EQ(e.bytesToServer, 1500);
    EXPECT_EQ(e.bytesToClient, 300);
    EXPECT_EQ(e.lspUuid, "lsp-1");
    EXPECT_EQ(e.sessionDir, 1);
    EXPECT_EQ(e.eventDir, 3);
    EXPECT_EQ(e.eventTime, "2024-03-05 10:11:12");
    EXPECT_EQ(e.severity, 2);
    EXPECT_EQ(e.direction, 2);
    EXPECT_EQ(e.targetIp, "10.0.0.2");
    EXPECT_EQ(e.targetPort, 80);
    // The list is ["false", "TRUE"], and its last entry decides, compared without regard to case:
    // true gives 2, anything else gives 1. A list without entries, or a plain string in place of
    // the list, gives 0.
    EXPECT_EQ(e.flipEndpoints, 2);
    EXPECT_EQ(e.httpUrl, "/index.html");
    EXPECT_EQ(e.detectorId, 12);
    EXPECT_EQ(e.idsMode, "ids");
}

// Defaults differ from field to field, so 0 cannot be taken as the general mark for "absent":
// userId falls back to 0, ruleId, vnicId and srcPort to -1, and action to 3.
TEST(IdsEventConvertTest, AlertWithoutZemMetadataTakesDefaultsAndLogsEachKey) {
    SyslogCapture logs;
    IdsEvent e = FromAlert(R"({"event_type":"alert","src_ip":"10.0.0.1","dest_ip":"10.0.0.2"})");
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.flowSrcIp, "");
    EXPECT_EQ(e.attackerRole, 0);
    EXPECT_EQ(e.flowDir, 0);
    EXPECT_EQ(e.userId, 0u);
    EXPECT_EQ(e.ruleId, -1);
    EXPECT_EQ(e.vnicId, -1);
    EXPECT_EQ(e.srcPort, -1);
    EXPECT_EQ(e.action, 3);
    EXPECT_EQ(e.flipEndpoints, 0);
    // With no flow addresses in the text there is nothing for src_ip and dest_ip to match, so the
    // role check reports its own error code, apart from the CTX729 lines for the missing keys.
    EXPECT_TRUE(logs.Has(
        {"errorCode=\"CTX608\"", "Invalid IP addresses received, attack src: 10.0.0.1, dest : 10.0.0.2"}))
        << logs.All();
    EXPECT_TRUE(logs.Has({"errorCode=\"CTX729\"", "Exception while retrieving user id from JSON"}));
    EXPECT_TRUE(logs.Has({"errorCode=\"CTX729\"", "Exception while retrieving flow dir from JSON"}));
    // Some optional keys are silent when absent. These two counts keep it that way, since an extra
    // line here would be logged for every alert that lacks them.
    EXPECT_EQ(logs.Count("vnic"), 0u);  // not logged
    EXPECT_EQ(logs.Count("lsp"), 0u);
}

// One key changed in the full alert: the field it sets, and the error it logs (if any).
TEST(IdsEventConvertTest, KeyVariants) {
    // The pointer to member lets one table address different fields, but only those declared as
    // int. Fields of other types need accessor functions, as the next test uses.
    struct Case {
        const char* from;
        const char* to;
        int IdsEvent::*field;
        int want;
        const char* log;
    };
    // Integers are converted from their text, which explains several rows: "40000" in quotes is
    // accepted, while 4e4 and 2.5 are refused although they are valid JSON numbers. The range is
    // that of the field's type and not that of a port, so -40000 passes, but 99999999999 does not
    // fit an int and leaves -1. "ALLOWED" gives 3, the same code as a missing action, because the
    // action word is compared with case.
    const Case cases[] = {
        {R"("action": "drop")", R"("action": "ALLOWED")", &IdsEvent::action, 3,
         "Invalid effective flow action received: ALLOWED"},
        {R"("action": "drop")", R"("action": "allowed")", &IdsEvent::action, 0, nullptr},
        {R"("action": "drop")", R"("action": "reject")", &IdsEvent::action, 2, nullptr},
        {R"("flip_endpoints": ["false", "TRUE"])", R"("flip_endpoints": ["TRUE", "false"])",
         &IdsEvent::flipEndpoints, 1, nullptr},
        {R"("flip_endpoints": ["false", "TRUE"])", R"("flip_endpoints": "true")", &IdsEvent::flipEndpoints, 0,
         nullptr},
        {R"("flip_endpoints": ["false", "TRUE"])", R"("flip_endpoints": [])", &IdsEvent::flipEndpoints, 0,
         nullptr},
        {R"("detector_id": [12])", R"("detector_id": 12)", &IdsEvent::detectorId, -1, nullptr},
        {R"("direction": "to_server")", R"("direction": "to_client")", &IdsEvent::direction, 1, nullptr},
        {R"("direction": "to_server")", R"("direction": "sideways")", &IdsEvent::direction, 0, nullptr},
        {R"("src_port": 40000)", R"("src_port": "x")", &IdsEvent::srcPort, -1,
         "Exception while retrieving src port from JSON"},
        {R"("src_port": 40000)", R"("src_port": "40000")", &IdsEvent::srcPort, 40000, nullptr},
        {R"("src_port": 40000)", R"("src_port": -40000)", &IdsEvent::srcPort, -40000, nullptr},
        {R"("src_port": 40000)", R"("src_port": 4e4)", &IdsEvent::srcPort, -1,
         "Exception while retrieving src port from JSON"},
        {R"("severity": 2)", R"("severity": 2.5)", &IdsEvent::severity, -1,
         "Exception while retrieving severity from JSON"},
        {R"("signature_id": 2010935)", R"("signature_id": 99999999999)", &IdsEvent::signatureId, -1,
         "Exception while retrieving signature id from JSON"},
        {R"("session_dir": "source")", R"("session_dir": "destination")", &IdsEvent::sessionDir, 2, nullptr},
        {R"("event_dir": "both")", R"("event_dir": "egress")", &IdsEvent::eventDir, 2, nullptr},
        {R"("flow_src_ip": "10.0.0.1", "flow_dest_ip": "10.0.0.2")",
         R"("flow_src_ip": "10.0.0.2", "flow_dest_ip": "10.0.0.1")", &IdsEvent::attackerRole, 2, nullptr},
    };
    for (const Case& c : cases) {
        SyslogCapture logs;
        IdsEvent e = FromAlert(AlertWith(c.from, c.to));
        EXPECT_EQ(e.*c.field, c.want) << c.to;
        // One bad value costs only its own field: the record still counts as an alert.
        EXPECT_EQ(e.type, 1u) << c.to;
        if (c.log) {
            EXPECT_EQ(logs.Count(c.log), 1u) << c.to << "\n" << logs.All();
        }
    }
}

// Of equal keys the first is the one read, at every level, also when the first is no object.
TEST(IdsEventConvertTest, TheFirstOfEqualKeysIsRead) {
    struct Case {
        const char* from;
        const char* to;
        // All values are widened to int64_t so that int, unsigned and 64-bit fields fit one table.
        // A captureless lambda converts to this pointer type only if its return type matches
        // exactly, hence the explicit "-> int64_t" on the narrower fields.
        int64_t (*field)(const IdsEvent&);
        int64_t want;
        const char* log;
    };
    // Choosing the first key is final, with no fallback to a later one. In the third row the first
    // "flow" has no bytes_toserver, so the result is 0 and an error even though a second "flow"
    // holds 9. In the last row the first "zem_metadata" is the number 5, which hides the real
    // object after it, and userId stays 0.
    const Case cases[] = {
        {R"("src_port": 40000,)", R"("src_port": 40000, "src_port": 2,)",
         [](const IdsEvent& e) -> int64_t { return e.srcPort; }, 40000, nullptr},
        {R"("flow": {"bytes_toserver": 1500, "bytes_toclient": 300},)",
         R"("flow": {"bytes_toserver": 1500, "bytes_toclient": 300}, "flow": {"bytes_toserver": 9},)",
         [](const IdsEvent& e) { return e.bytesToServer; }, 1500, nullptr},
        {R"("flow": {"bytes_toserver": 1500, "bytes_toclient": 300},)",
         R"("flow": {"bytes_toclient": 300}, "flow": {"bytes_toserver": 9},)",
         [](const IdsEvent& e) { return e.bytesToServer; }, 0,
         "Exception while retrieving bytes to server from JSON, No such node (flow.bytes_toserver)"},
        {R"("target": {"ip": "10.0.0.2", "port": 80})",
         R"("target": {"ip": "10.0.0.2", "port": 80, "port": 81}, "target": {"port": 82})",
         [](const IdsEvent& e) -> int64_t { return e.targetPort; }, 80, nullptr},
        {R"("zem_metadata": {)", R"("zem_metadata": 5, "zem_metadata": {)",
         [](const IdsEvent& e) -> int64_t { return e.userId; }, 0,
         "Exception while retrieving user id from JSON, No such node (zem_metadata.user_id)"},
    };
    for (const Case& c : cases) {
        SyslogCapture logs;
        IdsEvent e = FromAlert(AlertWith(c.from, c.to));
        EXPECT_EQ(e.type, 1u) << c.to;
        EXPECT_EQ(c.field(e), c.want) << c.to;
        if (c.log) {
            EXPECT_EQ(logs.Count(c.log), 1u) << c.to << "\n" << logs.All();
        }
    }
}

// Nesting of any depth, listed keys at the wrong depth or of the wrong type, and equal keys at
// different depths: the listed keys are read where their paths put them, and nowhere else.
TEST(IdsEventConvertTest, KeysAreReadOnlyWhereTheirPathsPutThem) {
    // Deep enough that a reader which called itself once per level would risk running out of
    // stack.
    const std::string deepArray = std::string(20000, '[') + "1" + std::string(20000, ']');
    std::string deepObject;
    // Each level uses the listed name "alert", so a reader that matched names without tracking
    // depth would be misled 20000 times. The finished text is 200001 characters long.
    for (int i = 0; i < 20000; ++i) deepObject += R"({"alert":)";
    deepObject += "1" + std::string(20000, '}');
    // The texts are std::string because some are put together at run time from the deep values
    // above. The accessors return text so that numbers and addresses share one column.
    struct Case {
        std::string from;
        std::string to;
        std::string (*field)(const IdsEvent&);
        std::string want;
        const char* log;
    };
    auto signatureId = [](const IdsEvent& e) { return std::to_string(e.signatureId); };
    auto targetPort = [](const IdsEvent& e) { return std::to_string(e.targetPort); };
    auto flip = [](const IdsEvent& e) { return std::to_string(e.flipEndpoints); };
    auto detector = [](const IdsEvent& e) { return std::to_string(e.detectorId); };
    auto srcIp = [](const IdsEvent& e) { return e.srcIp; };
    // Three rules explain the less obvious rows. The detector id is read from the first child with
    // an empty key, which is how a list entry counts: {"": 13, "detector_id": [14]} gives 13, and
    // {"a": 12} gives -1. Objects and lists are alike for flip_endpoints, where the last child
    // decides, so {"a": "true", "b": ["true"]} gives 1. The error text separates a missing key
    // ("No such node") from one that is present with an unusable value such as [80] ("conversion
    // of data to type"). A null is read as the text "null".
    const Case cases[] = {
        // Deep nesting under an unlisted key, under a listed object and inside a listed list.
        {R"("proto": "TCP",)", R"("proto": "TCP", "extra": )" + deepArray + ",", signatureId, "2010935",
         nullptr},
        {R"("proto": "TCP",)", R"("proto": "TCP", "extra": )" + deepObject + ",", targetPort, "80", nullptr},
        {R"("action": "drop",)", R"("action": "drop", "deep": )" + deepObject + ",", targetPort, "80",
         nullptr},
        {R"(["false", "TRUE"])", R"([)" + deepArray + R"(, "TRUE"])", flip, "2", nullptr},
        {R"(["false", "TRUE"])", R"(["TRUE", )" + deepObject + "]", flip, "1", nullptr},
        {R"("detector_id": [12])", R"("detector_id": [)" + deepArray + "]", detector, "-1", nullptr},
        // A listed key at another depth than its path's is not read.
        {R"("signature_id": 2010935,)", R"("deep": {"signature_id": 7},)", signatureId, "-1",
         "Exception while retrieving signature id from JSON, No such node (alert.signature_id)"},
        {R"("proto": "TCP",)", R"("proto": "TCP", "signature_id": 7, "port": 9,)", signatureId, "2010935",
         nullptr},
        {R"("target": {"ip": "10.0.0.2", "port": 80})",
         R"("target": {"ip": "10.0.0.2", "target": {"port": 81}})", targetPort, "-1",
         "Exception while retrieving target port from JSON, No such node (alert.target.port)"},
        {R"("src_ip": "10.0.0.1",)", R"("alert_src": {"src_ip": "10.0.0.7"}, "src_ip": "10.0.0.1",)", srcIp,
         "10.0.0.1", nullptr},
        {R"("detector_id": [12])", R"("detector_id": {"": 13, "detector_id": [14]})", detector, "13",
         nullptr},
        // A value of another type than the path expects.
        {R"("target": {"ip": "10.0.0.2", "port": 80})", R"("target": ["ip", "10.0.0.2", "port", 80])",
         targetPort, "-1",
         "Exception while retrieving target port from JSON, No such node (alert.target.port)"},
        {R"("target": {"ip": "10.0.0.2", "port": 80})", R"("target": {"ip": "10.0.0.2", "port": [80]})",
         targetPort, "-1", "Exception while retrieving target port from JSON, conversion of data to type"},
        {R"("target": {"ip": "10.0.0.2", "port": 80})", R"("target": {"ip": "10.0.0.2", "port": true})",
         targetPort, "-1", "Exception while retrieving target port from JSON, conversion of data to type"},
        {R"("src_ip": "10.0.0.1",)", R"("src_ip": {"ip": "10.0.0.1"},)", srcIp, "", nullptr},
        {R"("src_ip": "10.0.0.1",)", R"("src_ip": null,)", srcIp, "null", nullptr},
        {R"(["false", "TRUE"])", R"({"a": "false", "b": "true"})", flip, "2", nullptr},
        {R"(["false", "TRUE"])", R"({"a": "true", "b": ["true"]})", flip, "1", nullptr},
        {R"("detector_id": [12])", R"("detector_id": {"a": 12})", detector, "-1", nullptr},
        {R"("detector_id": [12])", R"("detector_id": ["12", 13])", detector, "12", nullptr},
        // Of equal keys the first at the path's own depth is read, whatever comes between.
        {R"("signature_id": 2010935,)",
         R"("x": {"signature_id": 5}, "signature_id": 2010935, "signature_id": 6,)", signatureId, "2010935",
         nullptr},
        {R"("alert": {)", R"("x": {"alert": {"signature_id": 5}}, "alert": {)", signatureId, "2010935",
         nullptr},
        {R"("alert": {)", R"("alert": [{"signature_id": 5}], "alert": {)", signatureId, "-1",
         "Exception while retrieving signature id from JSON, No such node (alert.signature_id)"},
        {R"("target": {"ip": "10.0.0.2", "port": 80})",
         R"("target": {"ip": "10.0.0.2", "x": {"port": 81}, "port": 80}, "port": 82)", targetPort, "80",
         nullptr},
    };
    for (const Case& c : cases) {
        SyslogCapture logs;
        const std::string json = AlertWith(c.from, c.to);
        IdsEvent e = FromAlert(json);
        // The inserted text can run to 200000 characters, so messages show just its first 120.
        EXPECT_EQ(e.type, 1u) << c.to.substr(0, 120);
        EXPECT_EQ(c.field(e), c.want) << c.to.substr(0, 120);
        if (c.log) {
            EXPECT_EQ(logs.Count(c.log), 1u) << c.to.substr(0, 120) << "\n" << logs.All();
        }
        // The same text goes through the one-parse route as well, since the path rules have to
        // hold in both.
        IdsEvent once;
        DatagramFaults faults;
        EXPECT_EQ(ConvertDatagram(json, &once, &faults), 1) << c.to.substr(0, 120);
        EXPECT_EQ(c.field(once), c.want) << c.to.substr(0, 120);
    }
}

// A datagram cut short anywhere, or followed by more text, is refused with the parser's own
// reason and place, as a parse of the whole document into a tree gives them.
TEST(IdsEventConvertTest, ACutOrOverlongDatagramIsRefusedWithTheParsersReason) {
    const std::string alert = kAlert;
    std::vector<std::string> texts;
    // Cuts at every length from 1 to one short of the whole. Length 0 is left out because an empty
    // text has a message of its own and never gets as far as a parser reason.
    for (size_t n = 1; n < alert.size(); ++n) texts.push_back(alert.substr(0, n));
    texts.push_back(alert + "x");
    texts.push_back(alert + " {}");
    // Wrong closing bracket: the final brace of the alert is replaced by "]".
    texts.push_back(alert.substr(0, alert.size() - 1) + "]");
    // One closing bracket short at 20000 levels, so the error lies at the very end of a deep text.
    // The iterative flag in the reference parse below keeps that parse from recursing on it.
    texts.push_back(std::string(20000, '[') + std::string(19999, ']'));
    for (const std::string& text : texts) {
        // ParseInsitu writes into the buffer it reads, so it gets a copy and the original stays
        // whole for ConvertDatagram and for the failure messages.
        std::string copy = text;
        rapidjson::Document tree;
        tree.ParseInsitu<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(copy.data());
        // An assertion rather than an expectation, because the reason and offset read next mean
        // nothing unless the parse failed.
        ASSERT_TRUE(tree.HasParseError()) << text;
        const std::string reason = std::string(rapidjson::GetParseError_En(tree.GetParseError())) +
                                   " at offset " + std::to_string(tree.GetErrorOffset());
        IdsEvent e;
        DatagramFaults faults;
        EXPECT_EQ(ConvertDatagram(text, &e, &faults), 0) << text;
        EXPECT_EQ(faults.count, 1) << text;
        // Compared in full, offset included, so the converter has to stop at the same character as
        // the reference and not merely refuse the text.
        EXPECT_EQ(faults.text, "ConvertJsonGetEventType: Exception while parsing JSON string, " + reason)
            << text;
    }
    // A cut right after the opening quote of the "proto" value leaves a string open, and the
    // wording is spelled out here independently of the reference parser. Looking for the text with
    // rfind at position 0 tests for a prefix, so the offset that follows is not pinned.
    DatagramFaults faults;
    IdsEvent e;
    EXPECT_EQ(ConvertDatagram(alert.substr(0, alert.find("TCP")), &e, &faults), 0);
    EXPECT_EQ(
        faults.text.rfind("ConvertJsonGetEventType: Exception while parsing JSON string, Missing a closing "
                          "quotation mark in string.",
                          0),
        0u)
        << faults.text;
}

// Every field of a record, for comparing two conversions.
std::string AllFields(const IdsEvent& e) {
    std::ostringstream o;
    o << e.type << '|' << e.flowId << '|' << e.srcIp << '|' << e.destIp << '|' << e.srcPort << '|'
      << e.destPort << '|' << e.proto << '|' << e.appProto << '|' << e.signatureId << '|' << e.signature
      << '|' << e.eventTime << '|' << e.severity << '|' << e.sessionDir << '|' << e.eventDir << '|' << e.count
      << '|' << e.targetIp << '|' << e.targetPort << '|' << e.direction << '|' << e.flipEndpoints << '|'
      << e.flowSrcIp << '|' << e.flowDestIp << '|' << e.attackerRole << '|' << int(e.flowDir) << '|'
      << e.action << '|' << e.userId << '|' << e.ruleId << '|' << e.profileId << '|' << e.vnicId << '|'
      << e.vmUuid << '|' << e.lspUuid << '|' << e.bytesToServer << '|' << e.bytesToClient << '|' << e.snipTsUs
      << '|' << e.httpHostname << '|' << e.httpPort << '|' << e.httpUrl << '|' << e.detectorId << '|'
      << e.idsMode;
    return o.str();
}

// Every one-character change of an alert (a character replaced, dropped or added): a text the
// parser refuses gives its reason and place, and a text it takes converts as the same text does
// when it starts with a key that has an escape in it (and so is read by the general parser).
TEST(IdsEventConvertTest, EveryOneCharacterChangeReadsAsTheGeneralParserReadsIt) {
    // The longer signature adds a space and a digit inside a string value, which gives the changes
    // below further places to hit.
    const std::string alert =
        std::string(kAlert).replace(std::string(kAlert).find("ET SCAN"), 7, "ET SCAN 2");
    // Chosen to upset the grammar: quotes and backslash, number parts, brackets and separators,
    // letters found in escapes and literals, control characters, and 0xC3, which opens a two-byte
    // UTF-8 sequence and is invalid when plain ASCII follows it. With 25 characters, each position
    // yields 51 texts: one deletion, 25 replacements and 25 insertions.
    const std::string marks = "\"\\0919-.eE,:{}[] xtfn\t\x01\x7f\xC3";
    std::vector<std::string> texts;
    for (size_t i = 0; i < alert.size(); ++i) {
        texts.push_back(std::string(alert).erase(i, 1));
        for (const char m : marks) {
            texts.push_back(std::string(alert).replace(i, 1, 1, m));
            texts.push_back(std::string(alert).insert(i, 1, m));
        }
    }
    // One change can lengthen the 16-digit snippet time to 17 digits at most, so runs of 18 and 19
    // digits are added by hand, along with a negative zero and a very large exponent.
    texts.push_back(R"({"event_type": "alert", "src_port": 123456789012345678})");
    texts.push_back(R"({"event_type": "alert", "src_port": 1234567890123456789})");
    texts.push_back(R"({"event_type": "alert", "src_port": -0, "dest_port": 1e400})");
    size_t taken = 0;
    for (const std::string& text : texts) {
        std::string copy = text;
        rapidjson::Document tree;
        // Encoding validation is on in this reference parse, unlike in the previous test, because
        // the 0xC3 mark produces texts that are wrong only in their encoding.
        tree.ParseInsitu<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag |
                         rapidjson::kParseValidateEncodingFlag>(copy.data());
        IdsEvent e;
        DatagramFaults faults;
        const int type = ConvertDatagram(text, &e, &faults);
        if (tree.HasParseError()) {
            const std::string reason = std::string(rapidjson::GetParseError_En(tree.GetParseError())) +
                                       " at offset " + std::to_string(tree.GetErrorOffset());
            EXPECT_EQ(type, 0) << text;
            EXPECT_EQ(faults.text, "ConvertJsonGetEventType: Exception while parsing JSON string, " + reason)
                << text;
            continue;
        }
        // The rewrite below puts a key behind the first brace, which makes sense only if the whole
        // text is an object.
        if (!tree.IsObject()) continue;
        ++taken;
        const std::string general = R"({"\u00e9":0,)" + text.substr(text.find('{') + 1);
        IdsEvent g;
        DatagramFaults generalFaults;
        // A valid text may still give type 0, for instance when the change falls inside the word
        // "alert". Both routes must then agree on that as well.
        EXPECT_EQ(ConvertDatagram(general, &g, &generalFaults), type) << text;
        EXPECT_EQ(AllFields(e), AllFields(g)) << text;
        EXPECT_EQ(faults.count, generalFaults.count) << text;
        EXPECT_EQ(faults.text, generalFaults.text) << text;
    }
    // Guards against a loop that passes because nearly every text was refused and the comparison
    // hardly ran.
    EXPECT_GT(taken, alert.size());  // many of the changes are still JSON
}

TEST(IdsEventConvertTest, FlowDirOutOfRangeAndBytesBeyond32Bits) {
    std::string json = kAlert;
    // The pattern is exactly 13 characters long, value included. The replacement has the same
    // length and leaves the JSON valid.
    json.replace(json.find(R"("flow_dir": 1)"), 13, R"("flow_dir": 3)");
    json.replace(json.find("1500"), 4, "3000000000");
    SyslogCapture logs;
    IdsEvent e = FromAlert(json);
    EXPECT_EQ(e.flowDir, 0);
    EXPECT_TRUE(logs.Has({"errorCode=\"CTX731\"", "Invalid flow dir received: 3"})) << logs.All();
    // 3000000000 is above 2147483647, so it is refused like any unreadable number: the field takes
    // its default of 0 and one error is logged.
    EXPECT_EQ(e.bytesToServer, 0);
    EXPECT_EQ(logs.Count("Exception while retrieving bytes to server from JSON"), 1u);
}

TEST(IdsEventConvertTest, UrlIsCutTo1024Characters) {
    std::string json = kAlert;
    // Only the 11 characters of the path are replaced, so the quotes remain. The new URL has 2001
    // characters, and the leading slash counts towards the 1024 that are kept.
    json.replace(json.find("/index.html"), 11, "/" + std::string(2000, 'a'));
    EXPECT_EQ(FromAlert(json).httpUrl.size(), 1024u);
}

TEST(IdsEventConvertTest, UnparseableAlertLeavesTypeZero) {
    SyslogCapture logs;
    // The event type is complete and stands before the error, yet type stays 0: nothing is taken
    // from a text that fails to parse later on.
    IdsEvent e = FromAlert(R"({"event_type": "alert", )");
    EXPECT_EQ(e.type, 0u);
    // The function name in the pattern ties the line to the conversion, as the probe logs the same
    // words under its own name.
    EXPECT_EQ(logs.Count(":ConvertJsonToEvent: Exception while parsing JSON string"), 1u) << logs.All();
    IdsEvent empty = FromAlert("");
    EXPECT_EQ(empty.type, 0u);
}

// The intake's one-parse conversion fills what the probe and the conversions fill, and logs
// nothing: it counts the faults and keeps the first.
TEST(IdsEventConvertTest, OneParseConversionMatchesAndReportsTheFirstFault) {
    const char* const kSnip = R"({"event_type": "flow-snip", "flow_id": 42, "src_ip": "10.0.0.1",
        "dest_ip": "10.0.0.2", "src_port": 1, "dest_port": 2, "proto": "UDP",
        "flow": {"bytes_toserver": 10, "bytes_toclient": 20}, "flow-snip": {"snip_ts_us": 99},
        "zem_metadata": {"flow_dir": 2, "user_id": 3, "rule_id": 4, "profile_id": "p", "vm_uuid": "vm"}})";
    // The expected count is the number of faults in the whole text, while code and first describe
    // only the earliest. Adding or removing a key whose absence is reported changes the 25 and 13
    // below.
    struct Case {
        std::string json;
        int type;
        int faults;
        const char* code;
        const char* first;  // the start of the first fault's text
    };
    // An unhandled type such as "stats" is no fault, whereas valid JSON without an event type,
    // such as [1,2], is one. The text with an embedded NUL is built with an explicit length of 24,
    // since a plain literal would end at the NUL: the object fills offsets 0 to 21, the NUL stands
    // at 22, which is the offset reported, and a brace at 23.
    const Case cases[] = {
        {kAlert, 1, 0, "", ""},
        {kSnip, 2, 0, "", ""},
        {R"({"event_type":"stats"})", 0, 0, "", ""},
        {R"({"event_type":"alert"})", 1, 25, "CTX729",
         "ConvertJsonToEvent: Exception while retrieving flow id from JSON, No such node (flow_id)"},
        {R"({"event_type":"flow-snip","flow_id":1})", 2, 13, "CTX729",
         "Exception while retrieving src IP from JSON, No such node (src_ip)"},
        {std::string(kAlert).replace(std::string(kAlert).find("10.0.0.1"), 8, "10.0.0.9"), 1, 1, "CTX608",
         "Invalid IP addresses received, attack src: 10.0.0.9"},
        {"{not json", 0, 1, "CTX729", "ConvertJsonGetEventType: Exception while parsing JSON string, "},
        {std::string("{\"event_type\":\"alert\"}\0{", 24), 0, 1, "CTX729",
         "ConvertJsonGetEventType: Exception while parsing JSON string, Invalid character (NUL) at offset "
         "22"},
        {"{\"event_type\":\"al\xC3\"}", 0, 1, "CTX729",
         "ConvertJsonGetEventType: Exception while parsing JSON string, "},
        // Text that is not plain ASCII has its encoding checked, wherever the bad byte stands.
        {"{\"\xFF\":1,\"event_type\":\"alert\"}", 0, 1, "CTX729",
         "ConvertJsonGetEventType: Exception while parsing JSON string, Invalid encoding in string."},
        {"{\"event_type\":\"alert\",\"signature\":\"ET \xE9T\xE9\"}", 0, 1, "CTX729",
         "ConvertJsonGetEventType: Exception while parsing JSON string, Invalid encoding in string."},
        {std::string(kAlert).replace(std::string(kAlert).find("ET SCAN"), 7, "ET \xC3\xA9T\xC3\xA9"), 1, 0,
         "", ""},
        {"[1,2]", 0, 1, "CTX729", "ConvertJsonGetEventType: Exception while retrieving event type from JSON"},
        {"", 0, 1, "CTX729", "ConvertJsonGetEventType: 172: Empty parse string"},
    };
    for (const Case& c : cases) {
        SyslogCapture logs;
        // Debug is the level at which the empty-log check below says the most, because a debug
        // line would be seen too.
        logs.AtLevel(zem::LOG_LEVEL_DEBUG);
        IdsEvent once;
        DatagramFaults faults;
        EXPECT_EQ(ConvertDatagram(c.json, &once, &faults), c.type) << c.json;
        EXPECT_EQ(faults.count, c.faults) << c.json << "\n" << faults.text;
        EXPECT_EQ(faults.code, c.code) << c.json;
        EXPECT_EQ(faults.text.rfind(c.first, 0), 0u) << c.json << "\n" << faults.text;
        // This check has to come before the conversions further down, which may log while the same
        // capture is still active.
        EXPECT_EQ(logs.All(), "") << c.json;
        if (c.type == 0) continue;
        // Fields are compared one by one besides the summary, so that a difference in one of them
        // shows up by name.
        IdsEvent twice;
        if (c.type == 1) ConvertJsonToEvent(c.json, &twice);
        if (c.type == 2) ConvertJsonToEventPcap(c.json, &twice);
        EXPECT_EQ(EventSummary(once), EventSummary(twice));
        EXPECT_EQ(once.type, twice.type);
        EXPECT_EQ(once.flowId, twice.flowId);
        EXPECT_EQ(once.snipTsUs, twice.snipTsUs);
        EXPECT_EQ(once.flipEndpoints, twice.flipEndpoints);
        EXPECT_EQ(once.detectorId, twice.detectorId);
        EXPECT_EQ(once.action, twice.action);
        EXPECT_EQ(once.bytesToClient, twice.bytesToClient);
        EXPECT_EQ(once.signature, twice.signature);
    }
    // The one debug line of an alert without a snippet time is held back, not logged.
    SyslogCapture logs;
    logs.AtLevel(zem::LOG_LEVEL_DEBUG);
    std::string noSnip = kAlert;
    // The 31 characters include the comma after the number, so the text stays valid JSON without
    // the key.
    noSnip.replace(noSnip.find(R"("snip_ts_us": 1700000000000000,)"), 31, "");
    IdsEvent e;
    DatagramFaults faults;
    EXPECT_EQ(ConvertDatagram(noSnip, &e, &faults), 1);
    EXPECT_EQ(faults.count, 0);
    EXPECT_EQ(faults.debug.rfind("Exception while retrieving alert snip time stamp from JSON", 0), 0u)
        << faults.debug;
    EXPECT_EQ(logs.All(), "");
}

// A snippet keeps its time under "flow-snip", while an alert has it at the top level. The "alert"
// object in this text is there to show that the snippet conversion ignores it.
TEST(IdsEventConvertTest, FlowSnipConversion) {
    IdsEvent e;
    ConvertJsonToEventPcap(R"({"event_type": "flow-snip", "flow_id": 42, "src_ip": "10.0.0.1",
        "dest_ip": "10.0.0.2", "src_port": 1, "dest_port": 2, "proto": "UDP",
        "flow": {"bytes_toserver": 10, "bytes_toclient": 20}, "flow-snip": {"snip_ts_us": 99},
        "alert": {"severity": 1, "signature_id": 5},
        "zem_metadata": {"flow_dir": 2, "user_id": 3, "rule_id": 4, "profile_id": "p", "vm_uuid": "vm"}})",
                           &e);
    EXPECT_EQ(e.type, 2u);
    EXPECT_EQ(e.flowId, 42u);
    EXPECT_EQ(e.snipTsUs, 99u);
    EXPECT_EQ(e.proto, "UDP");
    EXPECT_EQ(e.bytesToClient, 20);
    EXPECT_EQ(e.flowDir, 2);
    EXPECT_EQ(e.ruleId, 4);
    EXPECT_EQ(e.vmUuid, "vm");
    EXPECT_EQ(e.severity, -1);  // alert-only fields stay unread
    EXPECT_EQ(e.signatureId, -1);

    IdsEvent other;
    // The text has a usable src_ip, so the empty field below proves that the type is checked
    // before anything else is read.
    ConvertJsonToEventPcap(R"({"event_type": "alert", "flow_id": 42, "src_ip": "10.0.0.1"})", &other);
    EXPECT_EQ(other.type, 0u);
    EXPECT_EQ(other.srcIp, "");  // stops at the event type
}

TEST(IdsEventConvertTest, TimeConversion) {
    struct Case {
        const char* text;
        int64_t want;
    };
    // The texts are taken as UTC: 1709596800 is midnight of 2024-03-05, and 10:11:12 adds 36672
    // seconds to make 1709633472. A result of 0 is ambiguous, being both the epoch itself and the
    // answer for text that cannot be read.
    const Case cases[] = {
        {"2024-03-05 10:11:12", 1709633472},
        {"2024/03/05 10:11:12", 1709633472},
        {"05.03.2024 10:11:12", 1709633472},
        {"2024-03-05", 1709596800},
        {"1970-01-01 00:00:00", 0},
        {"garbage", 0},
        {"", 0},
        {"2040-01-01 00:00:00", static_cast<int32_t>(static_cast<uint32_t>(2208988800u))},  // past 2^31-1
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertTimeToEpoch(c.text), c.want) << c.text;
    // Worked out, 2208988800 less 4294967296 is -2085978496.
    EXPECT_LT(ConvertTimeToEpoch("2040-01-01 00:00:00"), 0);
}

TEST(IdsEventConvertTest, FillEventInfoFromFullAlert) {
    IdsEvent e = FromAlert(kAlert);
    e.count = 4;
    // A capacity of two is needed by the eviction check near the end, where two more entries push
    // out key 77.
    UserCache users(2);
    auto alice = std::make_shared<Ctxt::LRUCacheValue>();
    alice->userName = "alice";
    users.Put(77, alice);
    FillSources sources;
    sources.users = &users;
    // The tenancy is looked up by rule id. The callback answers only for 1001, the rule of this
    // alert, so the org id checked below shows that the right id was passed.
    sources.tenancy = [](int32_t ruleId, tarvex::zem::TenantContextMsg* t) {
        if (ruleId == 1001) t->set_org_id("org-1");
    };
    EventInfo info;
    FillEventInfo(&e, &info, sources);
    // The target (10.0.0.2) is the destination: the source attacks.
    EXPECT_EQ(info.attacker_ip().ipv4(), 0x0A000001u);
    EXPECT_EQ(info.target_ip().ipv4(), 0x0A000002u);
    EXPECT_EQ(info.attacker_port(), 40000);
    EXPECT_EQ(info.target_port(), 80);
    EXPECT_TRUE(info.attacker_is_initiator());
    EXPECT_TRUE(info.flow_dir_is_one());
    EXPECT_EQ(info.action(), tarvex::zem::context::ids::EVENT_ACTION_DROP);
    EXPECT_EQ(info.user(), "alice");
    EXPECT_EQ(info.rule_id(), 1001);
    EXPECT_EQ(info.tenant_context().org_id(), "org-1");
    EXPECT_EQ(info.event_time(), 1709633472);
    EXPECT_EQ(info.severity(), 2);
    EXPECT_EQ(info.count(), 4);
    EXPECT_EQ(info.session_dir(), tarvex::zem::context::ids::SESSION_DIR_SOURCE);
    EXPECT_EQ(info.event_dir(), tarvex::zem::context::ids::EVENT_DIR_BOTH);
    // A capture is identified by a pair, flow id on the left and snippet time on the right.
    EXPECT_EQ(info.pcap_id().left(), 1234567890123u);
    EXPECT_EQ(info.pcap_id().right(), 1700000000000000u);

    // Target at the source: the destination attacks; the initiator flag turns over.
    e.targetIp = "10.0.0.1";
    // Only targetIp was changed, so targetPort in the record is still 80 while the message reports
    // 40000. The ports therefore follow the source and destination they belong to and are not
    // taken from targetPort.
    EventInfo swapped;
    FillEventInfo(&e, &swapped, sources);
    EXPECT_EQ(swapped.attacker_ip().ipv4(), 0x0A000002u);
    EXPECT_EQ(swapped.attacker_port(), 80);
    EXPECT_EQ(swapped.target_port(), 40000);
    EXPECT_FALSE(swapped.attacker_is_initiator());

    // An unknown user is "0"; a value handed out stays readable after its key was evicted.
    std::shared_ptr<Ctxt::LRUCacheValue> held = users.Get(77);
    // Two new keys fill both places of the cache, so 77 has to go. The shared pointer taken before
    // keeps the value itself alive.
    users.Put(1, std::make_shared<Ctxt::LRUCacheValue>());
    users.Put(2, std::make_shared<Ctxt::LRUCacheValue>());
    EXPECT_FALSE(users.Get(77));
    EXPECT_EQ(held->userName, "alice");
    EventInfo unknown;
    FillEventInfo(&e, &unknown, sources);
    EXPECT_EQ(unknown.user(), "0");

    // A null record or a null message must simply be tolerated. There is nothing to assert beyond
    // getting past these calls.
    FillEventInfo(nullptr, &unknown);
    FillEventInfo(&e, nullptr);
}

// Starts from default values rather than from JSON, so this shows which defaults count as "absent"
// and leave a message field unset. Count is the exception and is set regardless. One missing port
// is enough to withhold the endpoints, addresses included.
TEST(IdsEventConvertTest, FillEventInfoLeavesAbsentFieldsUnset) {
    IdsEvent e;
    e.srcIp = "10.0.0.1";
    e.destIp = "10.0.0.2";
    e.srcPort = 1;  // destination port absent: no endpoints
    EventInfo info;
    FillEventInfo(&e, &info);
    EXPECT_FALSE(info.has_attacker_ip());
    EXPECT_FALSE(info.has_signature_id());
    EXPECT_FALSE(info.has_action());
    EXPECT_FALSE(info.has_user());
    EXPECT_FALSE(info.has_pcap_id());
    EXPECT_FALSE(info.has_event_time());
    EXPECT_TRUE(info.has_count());

    e.flowId = 5;  // snippet time 0: no capture id either
    PcapMsg pcap;
    SetPcapId(&e, &pcap);
    EXPECT_FALSE(pcap.has_pcap_id());
    // With both halves of the pair now nonzero the id is written; a flow id alone was not enough.
    e.snipTsUs = 6;
    SetPcapId(&e, &pcap);
    EXPECT_EQ(pcap.pcap_id().left(), 5u);
    EXPECT_EQ(pcap.pcap_id().right(), 6u);
}

TEST(IdsEventConvertTest, AddressEncoding) {
    SyslogCapture logs;
    tarvex::zem::IpAddressMsg v4, v6, bad, empty;
    EncodeIpAddress(&v4, "192.168.1.2");
    // The address is held as a number with the first octet highest: 192, 168, 1 and 2 are C0, A8,
    // 01 and 02.
    EXPECT_EQ(v4.ipv4(), 0xC0A80102u);
    EncodeIpAddress(&v6, "fe80::1");
    // An assertion, because the next lines index into the bytes.
    ASSERT_EQ(v6.ipv6().size(), 16u);
    // Where char is signed, 0xFE would read as -2 and the comparison would fail without the cast.
    EXPECT_EQ(static_cast<unsigned char>(v6.ipv6()[0]), 0xFE);
    EXPECT_EQ(v6.ipv6()[15], 1);
    EncodeIpAddress(&bad, "host.example");
    // Unreadable text still sets a field, namely sixteen zero bytes in the IPv6 one, so has_ipv6
    // does not tell a reader that the address was understood. Empty text sets neither field.
    EXPECT_EQ(bad.ipv6(), std::string(16, '\0'));
    EXPECT_TRUE(
        logs.Has({"errorCode=\"CTX610\"", "Failure to convert ipv4 host.example address from string"}));
    EncodeIpAddress(&empty, "");
    EXPECT_FALSE(empty.has_ipv4() || empty.has_ipv6());
    EXPECT_TRUE(logs.Has({"errorCode=\"CTX729\"", "IP address for encoding is of length 0"}));
}

TEST(IdsEventConvertTest, UuidTextIsBigEndianHex) {
    EXPECT_EQ(UuidText(0x0123456789abcdefULL, 0xfedcba9876543210ULL), "01234567-89ab-cdef-fedc-ba9876543210");
    // Small values show the zero padding: each argument always fills 16 hex digits, the first one
    // the left half of the text.
    EXPECT_EQ(UuidText(1, 2), "00000000-0000-0001-0000-000000000002");
}

std::vector<std::pair<std::string, std::string>> HttpPairs(const std::string& url,
                                                           const std::string& host = "", int32_t port = -1) {
    // An empty host and port -1 stand for a record without its own values, so whatever appears was
    // taken from the URL. The pairs are returned in the order they were added, and the comparisons
    // below therefore pin that order too.
    IdsEvent e;
    e.httpUrl = url;
    e.httpHostname = host;
    e.httpPort = port;
    EventInfo info;
    AddHttpMetadata(e, &info);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : info.metadata()) out.emplace_back(m.key(), m.value());
    return out;
}

TEST(IdsEventConvertTest, HttpUrlSplit) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The scheme is lowered to "https" but the host keeps its case. The user and password part is
    // dropped and appears in no pair.
    EXPECT_EQ(HttpPairs("HTTPS://user:pw@Example.COM:8443/a/b?c=d"), (Pairs{{"http_protocol", "https"},
                                                                            {"http_hostname", "Example.COM"},
                                                                            {"http_port", "8443"},
                                                                            {"http_url", "/a/b?c=d"}}));
    // Without a scheme the text is still read as a host, and a missing path becomes "/".
    EXPECT_EQ(HttpPairs("example.com"), (Pairs{{"http_hostname", "example.com"}, {"http_url", "/"}}));
    // A colon counts as a port separator only when digits follow; "abc" stays part of the host
    // name.
    EXPECT_EQ(HttpPairs("example.com:abc/x"),
              (Pairs{{"http_hostname", "example.com:abc"}, {"http_url", "/x"}}));
    // A leading slash means there is no host to extract, and an empty URL adds no pairs at all,
    // not even "/".
    EXPECT_EQ(HttpPairs("/only/path"), (Pairs{{"http_url", "/only/path"}}));
    EXPECT_EQ(HttpPairs(""), Pairs{});
    // The record's own host and port come first and are not repeated from the URL.
    EXPECT_EQ(HttpPairs("http://other:81/p", "site", 8080), (Pairs{{"http_hostname", "site"},
                                                                   {"http_port", "8080"},
                                                                   {"http_protocol", "http"},
                                                                   {"http_url", "/p"}}));
}

}  // namespace
}  // namespace IdsEvtEng
