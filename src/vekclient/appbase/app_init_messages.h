// Type names of the app-init messages: the request a feature sends to the Master zira, the
// answer that carries its initial configuration, and a host service's acknowledgement of a
// configuration the management plane pushes. They name the message inside a feature's
// unified message ("__TypeId__" and the unified message's type name). Constant data.
#pragma once

namespace zem {

inline constexpr const char* kAppInitMsgType = "com.tarvex.zem.messaging.appinit.AppInitMsg";
inline constexpr const char* kAppInitConfigMsgType = "com.tarvex.zem.messaging.appinit.AppInitConfigMsg";
inline constexpr const char* kAppInitConfigAckMsgType =
    "com.tarvex.zem.messaging.appinit.AppInitConfigAckMsg";

}  // namespace zem
