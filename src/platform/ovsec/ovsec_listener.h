// The loopback listener of the guest-introspection stand-in: the guest simulator
// (zem-guest-sim) plays the multiplexer and the guests through it. One TCP listener on
// 127.0.0.1 at the library's "OVSecPort", opened by OVSecLibInit and closed by OVSecLibUnload,
// served by one thread ("OVSecListener").
//
// The protocol is lines of text, one command per line, each answered by one line: "ok", a value,
// or "err <reason>". Values are words; "%xx" in a value stands for the byte 0xxx (so "%20" is a
// blank). Commands (key=value arguments may come in any order; missing ones keep the defaults of
// ovsec_model.h):
//   guest <vm> bios= kq= path= os=1|2 rdsh=0|1      the guest data of a VM; also ptype= sp=
//            major= minor= build= spmajor= spminor= (Windows versions) dist=a,b,.. (Linux
//            texts) gi=a,b,.. (introspection versions) agent=<n> (the Linux thin agent's
//            status) giwait=<n> (the first n introspection queries answer 259, not ready)
//            osstatus=<n> (the OS query's status, 24: an agent too old) hosttype=0 (the
//            host-type query is not supported)
//   user <vm> key=<sid or uid> name= domain=         a user the guest knows
//   session <vm> id= state= name= domain= sid= groups=a,b gids=1,2
//   poweron <vm> | poweroff <vm> | timer <vm>
//   net <vm> class= proto= family= src= sport= dst= dport= sid= uid= pid= ctime= name= cmd=
//            hash=<hex> groups=a,b gids=1,2
//   sys <vm> type= name= domain= sid= uid= session= family= ip=
//   mux <event> [solution=<id>] | error <status> | fail <function> <status>
//   muxstatus <status> [times=<n>]                     the next n configuration pushes answer status
//   health <report>                                  the multiplexer's health report (XML, %-encoded)
//   muxconfigs [from=<n>]                            "<count> <hex>...": the configurations pushed
//                                                    from the n-th on ("-" for an empty one)
//   idle [ms]                                        "ok" once everything queued was delivered
//   stats                                            "delivered=<n> dropped=<n>"
// A line longer than 4096 bytes is refused and the connection closed; a connection that ends
// in the middle of a line loses only that line.
#pragma once

#include <cstdint>

namespace ovsec {

// Opens the listener (port 0: any free port); a failure is logged and leaves it closed.
void StartListener(uint16_t port);
void StopListener();
// The bound port, 0 when closed.
int ListeningPort();

}  // namespace ovsec
