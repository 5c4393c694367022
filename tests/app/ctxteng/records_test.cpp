// The context engine's shared vocabulary: exceptions, locks, the user-metadata cache and the
// conversions from the guest-introspection library's codes and texts.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/locks.h"
#include "app/ctxteng/lru_cache.h"
#include "app/ctxteng/ovsec_util.h"
#include "platform/jhash/jhash.h"
#include "tests/fixtures/syslog_capture.h"

namespace {

using zem::test_support::SyslogCapture;

TEST(CtxtExceptionTest, MessagesCarryKindThreadAndDetail) {
    const std::string tid = std::to_string(syscall(SYS_gettid));
    Ctxt::OVSecApiError api("GetSessionInfo", "OVSEC_ERROR_GUEST_NOT_READY");
    EXPECT_EQ(std::string(api.what()),
              "OVSecApiError@tid=" + tid + ": GetSessionInfo failed. Error:  (OVSEC_ERROR_GUEST_NOT_READY)");
    EXPECT_EQ(std::string(Ctxt::CtxtMemoryAllocationError(64).what()),
              "CtxtMemoryAllocationError@tid=" + tid + ":  size: 64");
    EXPECT_EQ(std::string(Ctxt::CtxtInvalidParameterError("bad port").what()),
              "CtxtInvalidParameterError@tid=" + tid + ": bad port");
    EXPECT_EQ(std::string(Locks::LockException(EINVAL).what()), "LockException: Invalid argument");
    // Every member of the family is caught as the common base.
    try {
        throw Ctxt::CtxtChannelError("PMQ client already registered");
    } catch (const CtxtBaseException& e) {
        EXPECT_NE(std::string(e.what()).find("CtxtChannelError@tid="), std::string::npos);
    }
}

TEST(CtxtExceptionTest, LibraryStatusesByName) {
    SyslogCapture capture;
    EXPECT_STREQ(OVSecUtil::GetStatusName(0), "OVSEC_SUCCESS");
    EXPECT_STREQ(OVSecUtil::GetStatusName(13), "OVSEC_ERROR_BUFFER_TOO_SMALL");
    EXPECT_STREQ(OVSecUtil::GetStatusName(31), "OVSEC_ERROR_PROCESS_IS_TERMINATING");
    EXPECT_STREQ(OVSecUtil::GetStatusName(256), "OVSEC_ERROR_PANIC");
    EXPECT_STREQ(OVSecUtil::GetStatusName(260), "OVSEC_ERROR_RESOURCE_NOT_FOUND");
    EXPECT_EQ(capture.Count("errorCode=\"CTX1051\""), 0u);
    for (uint32_t unknown : {32u, 255u, 261u}) {
        EXPECT_STREQ(OVSecUtil::GetStatusName(unknown), "*** Unknown OVSEC error code");
    }
    EXPECT_EQ(capture.Count("OVSecUtil: Error: Unknown error code: 0x105"), 1u);
    EXPECT_EQ(capture.Count("errorCode=\"CTX1051\""), 3u);
    EXPECT_NE(std::string(Ctxt::OVSecApiError("GetSessionInfo", 259u).what())
                  .find(": GetSessionInfo failed. Error:  (OVSEC_ERROR_GUEST_NOT_READY)"),
              std::string::npos);
}

int FailingUnlock(pthread_mutex_t* m) {
    pthread_mutex_unlock(m);
    return EPERM;
}

TEST(LocksTest, ScopedLockSerialisesAndSwallowsUnlockFailure) {
    Locks::Mutex mutex;
    { Locks::ScopedLock hold(&mutex); }
    { Locks::ScopedLock again(&mutex); }  // released by the first scope

    SyslogCapture capture;
    auto previous = Locks::SetUnlockFunctionForTest(&FailingUnlock);
    EXPECT_NO_THROW({ Locks::ScopedLock hold(&mutex); });
    Locks::SetUnlockFunctionForTest(previous);
    EXPECT_EQ(capture.Count("Ctxt: Failed to mutex unlock, LockException: Operation not permitted"), 1u);
    EXPECT_EQ(capture.Count("errorCode=\"CTX36\""), 1u);
}

TEST(LRUCacheTest, CapacityTwoEvictsLeastRecentlyUsed) {
    Ctxt::LRUCache<unsigned int, std::shared_ptr<Ctxt::LRUCacheValue>> cache(2);
    auto value = [](const char* sid) {
        auto v = std::make_shared<Ctxt::LRUCacheValue>();
        v->sid = sid;
        return v;
    };
    cache.Put(1, value("one"));
    cache.Put(2, value("two"));
    ASSERT_TRUE(cache.Get(1));
    cache.Put(3, value("three"));  // 2 is now the least recent
    EXPECT_FALSE(cache.Get(2));
    EXPECT_EQ(cache.Get(1)->sid, "one");
    EXPECT_EQ(cache.Get(3)->sid, "three");
    EXPECT_EQ(cache.Size(), 2u);

    cache.Put(1, value("one again"));  // replaces without evicting
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Get(1)->sid, "one again");
    EXPECT_TRUE(cache.Get(3));

    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Get(1));

    Ctxt::LRUCache<unsigned int, std::shared_ptr<Ctxt::LRUCacheValue>> none(0);
    none.Put(1, value("x"));
    EXPECT_FALSE(none.Get(1));
}

TEST(ConversionsTest, CodeTables) {
    struct Row {
        uint32_t in, conn, session, event;
    };
    const Row rows[] = {{0, 1, 1, 0}, {1, 2, 2, 0}, {2, 3, 3, 1}, {3, 4, 4, 2},
                        {5, 6, 6, 4}, {7, 0, 8, 6}, {8, 0, 0, 7}, {9, 0, 0, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(Ctxt::ToConnType(r.in), r.conn) << r.in;
        EXPECT_EQ(Ctxt::ToSessionType(r.in), r.session) << r.in;
        EXPECT_EQ(Ctxt::ToLoginLogoffEventType(r.in), r.event) << r.in;
    }
    EXPECT_STREQ(Ctxt::ConnTypeToString(6), "CONN_TYPE_LISTEN_STOP");
    EXPECT_STREQ(Ctxt::ConnTypeToString(0), "CONN_TYPE_INVALID");
    EXPECT_STREQ(Ctxt::SessionTypeToString(8), "SESSION_TYPE_PTS_LOGOUT");
    EXPECT_STREQ(Ctxt::SessionTypeToString(9), "SESSION_TYPE_UNKNOWN");
}

TEST(ConversionsTest, ProtocolsAndIpVersionsLogTheUnknown) {
    SyslogCapture capture;
    EXPECT_EQ(Ctxt::ToProtocol(0, 0), 6u);
    EXPECT_EQ(Ctxt::ToProtocol(1, 1), 17u);
    EXPECT_EQ(Ctxt::ToProtocol(2, 0), 1u);
    EXPECT_EQ(Ctxt::ToProtocol(2, 1), 58u);
    EXPECT_EQ(Ctxt::ToProtocol(2, 7), 65535u);
    EXPECT_TRUE(capture.Has({"errorCode=\"CTX1057\"", "OVSecUtil: Unknown ICMP type 2 for connection"}));
    EXPECT_EQ(Ctxt::ToProtocol(9, 0), 65535u);
    EXPECT_TRUE(capture.Has({"errorCode=\"CTX1058\"", "OVSecUtil: Unknown protocol type 9 for connection"}));
    EXPECT_EQ(Ctxt::ToIpVersion(1), 1u);
    EXPECT_EQ(Ctxt::ToIpVersion(4), 65535u);
    EXPECT_EQ(capture.Count("OVSecUtil: IP address not currently available, 4"), 1u);
}

TEST(ConversionsTest, GuestTexts) {
    const char utf16[] = {'a', 0, 'b', 0};
    EXPECT_EQ(Ctxt::GuestTextToString(utf16, 4), "ab");
    EXPECT_EQ(Ctxt::GuestTextToString("ab", 2), "ab");
    const char early[] = {'a', 'b', 0, 'c'};
    EXPECT_EQ(Ctxt::GuestTextToString(early, 4), "ab");
    const char utf16early[] = {'x', 0, 0, 0, 'y', 0};
    EXPECT_EQ(Ctxt::GuestTextToString(utf16early, 6), "x");
    const char odd[] = {'q', 0, 'r'};  // an odd UTF-16 length keeps the last low byte
    EXPECT_EQ(Ctxt::GuestTextToString(odd, 3), "qr");
    EXPECT_EQ(Ctxt::GuestTextToString(nullptr, 10), "");
    EXPECT_EQ(Ctxt::GuestTextToString("z", 1), "z");
}

TEST(ConversionsTest, UuidForms) {
    const std::string canonical = "4216e1a3-29c4-8d5f-0b77-6e01a2b3c4d5";
    EXPECT_EQ(Ctxt::FormatUuidString("42 16 e1 a3 29 c4 8d 5f 0b 77 6e 01 a2 b3 c4 d5"), canonical);
    EXPECT_EQ(Ctxt::FormatUuidString(canonical), canonical);
    EXPECT_EQ(Ctxt::FormatUuidString("4216e1a329c48d5f0b776e01a2b3c4d"), "");  // 31 digits
    EXPECT_EQ(Ctxt::FormatUuidString("4216e1a329c48d5f0b776e01a2b3c4d5ffffeeee"), canonical);
    EXPECT_EQ(Ctxt::FormatUuidString(""), "");
}

TEST(ConversionsTest, UserAndProcessKeys) {
    EXPECT_EQ(Ctxt::MakeDfwUserKey("S-1-5-21-1", -1, 1, "vm"), "S-1-5-21-1");
    EXPECT_EQ(Ctxt::MakeDfwUserKey("1000", 1000, 2, "4216e1a3-29c4-8d5f-0b77-6e01a2b3c4d5"),
              "L-4216e1a3-29c4-8d5f-0b77-6e01a2b3c4d5:1000");
    EXPECT_EQ(Ctxt::MakeDfwUserKey("S-1", 5, 0, "vm"), "");

    const unsigned char hash[4] = {1, 2, 3, 4};
    const uint64_t bare = zem::jhash64(hash, 4, 0);
    EXPECT_EQ(Ctxt::ProcessHashKey(hash, 4, ""), bare);
    EXPECT_EQ(Ctxt::ProcessHashKey(hash, 4, "cmd /c"), zem::jhash64("cmd /c", 6, bare));
}

TEST(ConversionsTest, DumpsNameTheFields) {
    SyslogCapture capture;
    capture.AtLevel(zem::LOG_LEVEL_DEBUG);
    Ctxt::ConnInfo conn;
    conn.kqUuid = "vm-1";
    conn.osType = 1;
    conn.protocol = 6;
    conn.connType = 2;
    conn.missedLogin = true;
    Ctxt::DumpConnInfo(conn);
    EXPECT_TRUE(capture.Has({"Context: Conn dump - kqUuid: vm-1, ncKqUuid: : , osType: WINDOWS",
                             "protocol: TCP, ip version: IPv4", "conn type: CONN_TYPE_CONNECT", "uid: -1",
                             "missedLogin: TRUE"}));
    Ctxt::UserSessionInfo session;
    session.type = 1;
    Ctxt::DumpUserSessionInfo(session);
    EXPECT_TRUE(
        capture.Has({"Context: Session dump - kqUuid: , dfwKey: , sid: , uid: -1, type: SESSION_TYPE_LOGON",
                     "session id: -1", "ip version: 65535"}));
}

}  // namespace
