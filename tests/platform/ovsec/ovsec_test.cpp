// The guest-introspection stand-in: configuration, registration, delivery on its worker threads
// only after enabling, per-VM order and record pointers, scripted failures, unload.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"

namespace {

struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
    std::set<std::string> threads;
    std::atomic<int> powerOn{0};
};
Seen* g_seen = nullptr;
int g_record = 0;

void Note(const std::string& what) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> guard(g_seen->mutex);
    g_seen->events.push_back(what);
    g_seen->threads.insert(name);
}

void OnVm(uint32_t type, uint64_t event, void* data) {
    if (type == OVSEC_VM_POWER_ON) {
        Note(data == nullptr ? "on:null" : "on:record");
        OVSecSetVMData(event, &g_record);
    } else {
        Note(data == &g_record ? "off:record" : "off:other");
    }
}
int OnNetwork(uint32_t cls, uint64_t, void* data) {
    Note("net" + std::to_string(cls) + (data == &g_record ? ":record" : ":null"));
    return 0;
}
void OnSystem(uint32_t type, uint64_t, void*) {
    Note("sys" + std::to_string(type));
}
void OnTimer(void* data) {
    Note(data == &g_record ? "timer:record" : "timer:null");
}
void OnMux(uint32_t event) {
    Note("mux" + std::to_string(event));
}
void OnError(uint32_t status) {
    Note("error" + std::to_string(status));
}
void OnPanic() {
    Note("panic");
}

const char* kKeys[] = {"OVSecPort", "OVSecWritablePath", "OVSecWorkerThreads", "OVSecMaxEventsVM", nullptr};

class OVSecTest : public ::testing::Test {
  protected:
    void SetUp() override { g_seen = &seen_; }
    void TearDown() override {
        OVSecLibUnload();
        g_seen = nullptr;
    }

    uint32_t Init(const char* port, const char* threads, const char* maxEvents = "99") {
        const char* values[] = {port, "", threads, maxEvents, nullptr};
        uint32_t word = 7;
        uint32_t status = OVSecLibInit(1, kKeys, values, &word);
        if (status == 0) {
            EXPECT_EQ(word, 0u);
        }
        return status;
    }

    void RegisterAll() {
        ASSERT_EQ(OVSecRegisterVMEventHandler(OnVm), 0u);
        ASSERT_EQ(OVSecRegisterTimerEventHandler(OnTimer), 0u);
        ASSERT_EQ(OVSecRegisterNetworkEventHandler(OnNetwork), 0u);
        ASSERT_EQ(OVSecRegisterSystemEventHandler(OnSystem), 0u);
        ASSERT_EQ(OVSecRegisterMuxEventHandler(OnMux), 0u);
        ASSERT_EQ(OVSecRegisterErrorHandler(OnError), 0u);
        ASSERT_EQ(OVSecRegisterPanicHandler(OnPanic), 0u);
    }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(seen_.mutex);
        return seen_.events;
    }

    Seen seen_;
    ovsec::Model& model_ = ovsec::Model::Instance();
};

TEST_F(OVSecTest, ConfigurationIsCheckedAtInit) {
    EXPECT_EQ(OVSecRegisterVMEventHandler(OnVm), OVSEC_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(Init("48655", "0"), OVSEC_ERROR_INVALID_CONFIG);
    EXPECT_EQ(Init("486550", "4"), OVSEC_ERROR_INVALID_CONFIG);
    EXPECT_EQ(Init("48655", "4", "100"), OVSEC_ERROR_INVALID_CONFIG);
    EXPECT_EQ(Init("48655", "x"), OVSEC_ERROR_INVALID_CONFIG);
    EXPECT_EQ(OVSecLibInit(2, kKeys, kKeys, nullptr), OVSEC_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(Init("48655", "4"), 0u);
    EXPECT_EQ(Init("48655", "4"), OVSEC_ERROR_ALREADY_SET);
    EXPECT_EQ(model_.Port(), "48655");
    EXPECT_EQ(model_.WorkerThreads(), 4);
    EXPECT_EQ(OVSecRegisterNetworkEventHandler(nullptr), OVSEC_ERROR_INVALID_POINTER);
    EXPECT_EQ(OVSecLibUnload(), 0u);
    EXPECT_EQ(OVSecLibUnload(), OVSEC_ERROR_ALREADY_UNLOADED);
}

TEST_F(OVSecTest, EventsWaitForEnableThenArriveInOrderOnWorkers) {
    ASSERT_EQ(Init("48655", "4"), 0u);
    RegisterAll();
    ASSERT_TRUE(model_.PowerOn("vm-1"));
    ASSERT_TRUE(model_.Network("vm-1", 3));
    ASSERT_TRUE(model_.System("vm-1", 2));
    ASSERT_TRUE(model_.Timer("vm-1"));
    model_.Mux(0);
    EXPECT_FALSE(model_.WaitIdle(100)) << "nothing is delivered before enabling";
    EXPECT_TRUE(Events().empty());

    ASSERT_EQ(OVSecEnableCallbacks(), 0u);
    ASSERT_TRUE(model_.WaitIdle(5000));
    ASSERT_TRUE(model_.PowerOff("vm-1"));
    ASSERT_TRUE(model_.WaitIdle(5000));
    EXPECT_FALSE(model_.Network("vm-1", 1)) << "powered off";

    const std::vector<std::string> all = Events();
    std::vector<std::string> vmEvents;
    for (const auto& e : all) {
        if (e != "mux0") vmEvents.push_back(e);
    }
    EXPECT_EQ(vmEvents,
              (std::vector<std::string>{"on:null", "net3:record", "sys2", "timer:record", "off:record"}));
    EXPECT_EQ(std::count(all.begin(), all.end(), "mux0"), 1);
    for (const auto& name : seen_.threads) EXPECT_EQ(name.rfind("OVSecWorker", 0), 0u) << name;
}

TEST_F(OVSecTest, RepeatedPowerOnGetsANewHandleAndALateOffKeepsTheNewVm) {
    ASSERT_EQ(Init("48655", "2"), 0u);
    RegisterAll();
    ASSERT_EQ(OVSecEnableCallbacks(), 0u);
    ASSERT_TRUE(model_.PowerOn("vm-1"));
    ASSERT_TRUE(model_.PowerOn("vm-1"));
    ASSERT_TRUE(model_.WaitIdle(5000));
    ASSERT_TRUE(model_.PowerOff("vm-1"));
    ASSERT_TRUE(model_.PowerOn("vm-1"));  // on again before the off is delivered
    ASSERT_TRUE(model_.WaitIdle(5000));
    EXPECT_TRUE(model_.Network("vm-1", 0)) << "the newer power-on stands";
    ASSERT_TRUE(model_.WaitIdle(5000));
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"on:null", "on:null", "off:record", "on:null", "net0:record"}));
}

TEST_F(OVSecTest, ScriptedFailuresAndPerVmBound) {
    model_.FailNext("OVSecLibInit", OVSEC_ERROR_GUEST_NOT_READY);
    EXPECT_EQ(Init("48655", "1"), OVSEC_ERROR_GUEST_NOT_READY);
    ASSERT_EQ(Init("48655", "1", "2"), 0u);
    model_.FailNext("OVSecRegisterMuxEventHandler", 6);
    EXPECT_EQ(OVSecRegisterMuxEventHandler(OnMux), 6u);
    EXPECT_EQ(OVSecRegisterMuxEventHandler(OnMux), 0u);
    ASSERT_EQ(OVSecRegisterNetworkEventHandler(OnNetwork), 0u);
    ASSERT_TRUE(model_.PowerOn("vm-2"));
    const uint64_t dropped = model_.Dropped();
    EXPECT_TRUE(model_.Network("vm-2", 1));
    EXPECT_FALSE(model_.Network("vm-2", 2)) << "two events queued for the VM already";
    EXPECT_EQ(model_.Dropped(), dropped + 1);
    EXPECT_EQ(OVSecSetVMData(12345, &g_record), OVSEC_ERROR_INVALID_HANDLE);
    // Unload drops what is queued and is safe with workers idle.
    EXPECT_EQ(OVSecLibUnload(), 0u);
    EXPECT_FALSE(model_.Initialised());
    EXPECT_TRUE(Events().empty());
}

// Per-VM sequence numbers seen by the network callback, from several raising threads at once.
std::mutex g_orderMutex;
std::map<uintptr_t, std::vector<uint32_t>> g_order;
int g_records[8];

void OnVmRecord(uint32_t type, uint64_t event, void*) {
    static std::atomic<int> next{0};
    if (type == OVSEC_VM_POWER_ON) OVSecSetVMData(event, &g_records[next++ % 8]);
}
int OnNetworkOrder(uint32_t cls, uint64_t, void* data) {
    std::lock_guard<std::mutex> guard(g_orderMutex);
    g_order[reinterpret_cast<uintptr_t>(data)].push_back(cls);
    return 0;
}

TEST_F(OVSecTest, ManyVmsOnFourWorkersKeepEachVmsOrder) {
    ASSERT_EQ(Init("48655", "4"), 0u);
    ASSERT_EQ(OVSecRegisterVMEventHandler(OnVmRecord), 0u);
    ASSERT_EQ(OVSecRegisterNetworkEventHandler(OnNetworkOrder), 0u);
    ASSERT_EQ(OVSecEnableCallbacks(), 0u);
    for (int vm = 0; vm < 8; ++vm) ASSERT_TRUE(model_.PowerOn("vm-" + std::to_string(vm)));
    ASSERT_TRUE(model_.WaitIdle(5000));
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t) {
        raisers.emplace_back([this, t] {
            // Thread t owns VMs t and t+4, so each VM's events are raised in one order.
            for (uint32_t i = 0; i < 50; ++i) {
                model_.Network("vm-" + std::to_string(t), i);
                model_.Network("vm-" + std::to_string(t + 4), i);
                if (i % 10 == 0) model_.Mux(2);
            }
        });
    }
    for (auto& t : raisers) t.join();
    ASSERT_TRUE(model_.WaitIdle(10000));
    std::lock_guard<std::mutex> guard(g_orderMutex);
    ASSERT_EQ(g_order.size(), 8u);
    for (const auto& [record, seq] : g_order) {
        ASSERT_NE(record, 0u) << "every event carries its VM's record";
        ASSERT_EQ(seq.size(), 50u);
        for (uint32_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], i);
    }
    g_order.clear();
}

}  // namespace
