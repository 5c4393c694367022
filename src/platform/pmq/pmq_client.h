// The message-queue client library: the C interface through which the agent's messaging clients
// reach the local message-queue daemon (and through it the management-plane agent).
//
// A process opens one connection per client with pmqClient_InitNETClient (or the _Custom form with
// a port); the returned cookie names the connection in every later call. Inbound records are
// delivered only while pmqClient_NETEventLoop runs, on the thread that runs it. Every function may
// be called from any thread, also from inside a receive callback.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message types carried in pmqClientMessage::messageType.
enum pmqClientMessageType {
    PMQ_CLIENT_REGISTRATION_REQUEST = 1,
    PMQ_CLIENT_REGISTRATION_ACK = 2,
    PMQ_CLIENT_PAYLOAD = 3,
    PMQ_TOLM_PAYLOAD = 4,
    PMQ_CLIENT_CLOSE = 5,
    PMQ_HOST_CLIENT_REGISTRATION_REQUEST = 6,
    PMQ_HOST_PAYLOAD = 7,
    PMQ_MP_RPC_REQUEST = 8,
    PMQ_MP_RPC_RESPONSE = 9,
    PMQ_CLIENT_RPC_REQUEST = 10,
    PMQ_CLIENT_RPC_RESPONSE = 11,
    PMQ_CLIENT_PUBLISH = 12,
    PMQ_MP_PUBLISH = 13
};

// Results of the library calls. 0 is success; a cookie is >= 1.
enum pmqClientStatus {
    PMQ_CLIENT_OK = 0,
    PMQ_CLIENT_ENOMEM = -2000,
    PMQ_CLIENT_NO_SESSION = -2001,
    PMQ_CLIENT_INVALID_COOKIE = -2002,
    PMQ_CLIENT_INVALID_ARGS = -2003,
    PMQ_CLIENT_NULL_PTR = -2004,
    PMQ_CLIENT_ERR_SEND = -2005,
    PMQ_CLIENT_INVALID_LEN = -2006,
    PMQ_CLIENT_TCPNO_DELAY = -2007,
    PMQ_CLIENT_CONNECT_FAIL = -2008,
    PMQ_CLIENT_NON_BLOCKING = -2009,
    PMQ_CLIENT_CLIENT_TYPE = -2010,
    PMQ_CLIENT_SOCKET_FLAGS = -2011,
    PMQ_CLIENT_INVALID_BSON = -2012,
    PMQ_CLIENT_REG_INIT = -2013,
    PMQ_CLIENT_LISTEN_EXISTS = -2014,
    PMQ_CLIENT_CLIENT_EXISTS = -2015,
    PMQ_CLIENT_NO_CLIENT = -2016,
    PMQ_CLIENT_STARTED = -2017,
    PMQ_CLIENT_UNHEALTHY = -2018,
    PMQ_CLIENT_NO_LISTENER = -2019,
    PMQ_CLIENT_ERR_RECEIVE = -2020,
    PMQ_CLIENT_STARTING_LOOP = -2021,
    PMQ_CLIENT_NUM_CLIENTS = -2022,
    PMQ_CLIENT_BAD_PAYLOAD = -2023,
    PMQ_CLIENT_NO_EVENTLOOP = -2024,
    PMQ_CLIENT_CREATE_CLIENT = -2025,
    PMQ_CLIENT_NO_CALLBACK = -2026,
    PMQ_CLIENT_BAD_EPHM_PORT = -2027,
    PMQ_CLIENT_GENERIC = -2100,
    PMQ_CLIENT_EXCEPTION = -2101
};

// The one client type the library supports ("NET": a stream connection to the daemon).
#define PMQ_NET_CLIENT 1
// The agent port of the legacy transport; pmqClient_InitNETClient connects to it.
#define PMQ_DEFAULT_AGENT_PORT 6666

// One message. Field order and widths are part of the library's ABI (natural alignment).
//
// Outbound (pmqClient_SendToTOLM): the caller owns the record and everything it points to; the
// library only reads it during the call. `amqpHeader` is null or a finished legacy BSON object,
// whose first member points to the document bytes; `cookieId` names the connection.
// Inbound (receive callback): `amqpHeader` is null or points to the raw document bytes (first the
// document's 32-bit length). The record is valid only during the callback; every pointer in it
// points into `rxBuffer`, one malloc'd block that the receiver releases with free().
typedef struct pmqClientMessage {
    int32_t messageType;
    const char* appType;
    const char* appId;
    int32_t cookieId;
    int32_t mp_major_version;
    int32_t mp_minor_version;
    void* amqpHeader;
    const char* amqpRoutingKey;
    const char* amqpContentType;
    uint64_t amqpPayloadLen;
    char* amqpPayload;
    void* rxBuffer;
} pmqClientMessage;

// Settings of pmqClient_InitNETClient_Custom. Zero-fill the whole structure; only `port` is read.
typedef struct netClientInitSettings {
    uint16_t port;
    uint8_t reserved[30];
} netClientInitSettings_t;

typedef void (*pmqClientReceiveCallback)(pmqClientMessage* msg);

// Connects a NET client named `clientName` for `appType` to the daemon on the default agent port
// and registers it. Returns the connection's cookie (>= 1), or a negative pmqClientStatus:
// PMQ_CLIENT_NULL_PTR / INVALID_ARGS / NO_CALLBACK / CLIENT_TYPE for bad arguments,
// PMQ_CLIENT_CONNECT_FAIL when no daemon listens, PMQ_CLIENT_REG_INIT when it does not answer the
// registration, or the daemon's own refusal. Blocks for at most a few seconds.
int pmqClient_InitNETClient(const char* clientName, const char* appType, int clientFlag,
                            pmqClientReceiveCallback callback);

// As pmqClient_InitNETClient, on the agent port given in `settings` (which must not be null).
// `opaque` is reserved and ignored.
int pmqClient_InitNETClient_Custom(const char* clientName, const char* appType, int clientFlag, void* opaque,
                                   pmqClientReceiveCallback callback, netClientInitSettings_t* settings);

// Closes the connection named by `cookie`; no close record is delivered for it afterwards.
// Returns 0, or PMQ_CLIENT_INVALID_COOKIE when no such connection is open.
int pmqClient_CloseClient(int cookie);

// Sends `msg` on the connection named by msg->cookieId. Returns 0 when the whole record was written
// to the daemon's socket; PMQ_CLIENT_NULL_PTR, INVALID_COOKIE, INVALID_BSON, BAD_PAYLOAD or
// INVALID_LEN for a record that cannot be sent; PMQ_CLIENT_ERR_SEND when the connection failed
// (the event loop then delivers a close record for it).
int pmqClient_SendToTOLM(pmqClientMessage* msg);

// Runs the event loop on the calling thread: reads every open connection and calls the receive
// callbacks. When a connection ends (the daemon closed it, died, or sent a malformed frame) its
// callback receives one PMQ_CLIENT_CLOSE record with its cookie and the cookie becomes invalid.
// Returns 0 after pmqClient_StopNETEventLoop, PMQ_CLIENT_STARTED when another thread already runs
// the loop. `arg` is passed through unused.
int pmqClient_NETEventLoop(void* arg);

// Makes the running event loop return; when none runs, the next one returns at once.
void pmqClient_StopNETEventLoop(void);

#ifdef __cplusplus
}  // extern "C"
#endif
