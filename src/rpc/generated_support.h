// Everything the generated <Service>::Stub and <Service>::Service classes build on:
// the stub base, the channel, the method descriptors, the call starters, the
// observers and handles, and the generated service base. Generated code includes
// this one header.
#pragma once

#include "platform/rpc/rpc_channel.h"
#include "platform/rpc/rpc_method.h"
#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/server_context.h"
#include "platform/rpc/stub_base.h"
#include "rpc/async_call.h"
#include "rpc/call_handle.h"
#include "rpc/call_observer.h"
#include "rpc/client_context.h"
#include "rpc/generated_service.h"
