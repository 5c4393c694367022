// The context engine's configuration block, one per process (`CtxtClientParam()`), holding the
// defaults until `CtxtEng::Start` fills it from the configuration file. Written only on the
// start-up thread before the engine's threads exist; read-only afterwards. The core takes it by
// reference; the client handler copies it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace zem {
struct AgentContext;
}

// The most entries an IDS event queue holds (the four lock-free queues: critical, non-critical,
// Kafka, external log).
constexpr int32_t kMaxIdsEventQueueSize = 65534;

// The IDS settings, read and handed on to the IDS client and event engine.
struct CtxtIdsConfig {
    int32_t criticalQSize = 500;
    int32_t nonCriticalQSize = 1000;
    int32_t kafkaQSize = 500;
    int32_t extLogQSize = 1000;
    int32_t criticalPcapQSize = 500;
    int32_t nonCriticalPcapQSize = 1000;
    int32_t pcapKafkaQSize = 500;
    int32_t criticalSendFreqS = 5;
    int32_t nonCriticalSendFreqS = 60;
    int32_t criticalSendPcapFreqS = 5;
    int32_t nonCriticalSendPcapFreqS = 60;
    int32_t maxPcapsPerProto = 20;
    std::string pcapDirPath = "/var/log/zem-idps/pcaps";
    int32_t sendKafkaFreqS = 2;
    int32_t sendPcapKafkaFreqS = 2;
    int32_t extLogSendFreqS = 35;
    int32_t pcapCleanFreq = 30;
    int32_t idsCriticalSeverity = 2;
    std::string idsSocketName = "/var/log/zem-idps/eve.socket";
    int32_t idsSocketRecvLen = 1500;
    std::string extLogSocketName = "/var/log/zem-idps/zem-idps-events.socket";
    int32_t rateLimitThresholdCrit = 250;
    int32_t rateLimitThresholdNonCrit = 150;
    int32_t rateLimitExpirationSecs = 600;
    // Plaintext to Kafka brokers that are all on loopback addresses (test clusters); off.
    bool kafkaPlaintextLoopback = false;
};

struct CtxtClientParamBlock {
    uint32_t UserMetadataCacheSize = 1000;
    bool EnableProcessHash = true;
    bool UseOldProcessHashMethod = true;
    uint32_t sampleClientArg = 1;
    uint32_t CacheLimit = 1000;
    uint32_t TimerInterval = 60;   // seconds
    uint32_t AckTimeout = 10;      // seconds
    uint8_t CacheThreshold = 100;  // percent
    uint32_t MaxBackoffCounter = 8;
    std::list<std::string> WellKnownSids;
    CtxtIdsConfig ids;
    zem::AgentContext* agentContext = nullptr;  // set when the IDS client is enabled
    uint32_t NetworkEventQueueSize = 1000;
    uint32_t VmEventQueueSize = 1000;
    uint32_t UserEventQueueSize = 1000;
    // The guest-context producer's plaintext to loopback brokers (test clusters); off.
    bool kiralKafkaPlaintextLoopback = false;
};

// The process-wide block.
CtxtClientParamBlock& CtxtClientParam();
