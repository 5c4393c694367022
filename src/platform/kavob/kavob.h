// The host's distributed-router library "libkavob.so" (stand-in): the calls that plumb the
// router's port into a distributed switch and read the switch's router MAC. A C interface; every
// function may be called from any thread at once. The stand-in keeps a per-switch model (router
// MAC or none, plumbed port, pending connection deletions) that tests script through
// kavob_control.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies the switch's router MAC into mac (6 bytes): 0. Otherwise -1 with errno set: ENOENT when
// the switch has no router MAC yet, EINVAL for a null argument, or what a test scripted.
int KAVOBRAK_GetVMAC(const char* dvsId, uint8_t* mac);
// Connects the router port `portName` into the switch with the MAC text, teaming name, uplinks
// and ECMP mode (flags must be 0); the switch's router MAC becomes `vmac`. -1 on failure, any
// other value on success.
int KAVOBRAK_PlumbKavoConnection(const char* dvsId, const char* portName, int flags, const char* vmac,
                                 const char* teaming, const char* uplinks, int32_t ecmpMode);
// Disconnects the router port from the switch: 0, or a failure code.
int KAVOBRAK_UnPlumbKavoConnection(const char* dvsId);
// Whether connection deletions are still pending in the kernel module: 0 with *pending set
// (non-zero while pending), or a failure code.
int KAVOBRAK_KAVODevCheckConnDeletion(int32_t* pending);

#ifdef __cplusplus
}
#endif
