// The Open vSwitch library's log messages as the agent's own log lines.
//
// Left alone, the library writes its warnings to syslog itself, in its own format, at the
// daemon facility, and on its first message it reopens the process's syslog connection with
// its own options (the agent's records then lose the process id in their header). Once
// RouteLibraryLog has run, the library's syslog destination is a private datagram socket of
// the process and its console and file destinations are off; DrainLibraryLog turns what
// arrived there into zem::Logger lines: level mapped from the library's severity, component
// tag "framework", sub-component "korvel", the tag "ovsModule:<module>". The library never
// touches the process's syslog connection.
//
// Threads: any. Messages are written as lines by the thread that drains; the CLI loop drains
// after every round and wakes for them (LibraryLogFd), Stop drains after its own library calls.
#pragma once

namespace zem::Korvel {

// Sets the library's log destinations as above, once per process; later calls do nothing.
// Must run before the library logs for the first time (the library keeps the first syslog
// destination it is given). When the private socket cannot be made, the library's syslog
// output is discarded instead, with an error line.
void RouteLibraryLog();

// Writes every library message queued so far as an agent log line, on the calling thread.
// Returns at once when nothing is queued or RouteLibraryLog has not run.
void DrainLibraryLog();

// The descriptor that becomes readable when a library message is queued; -1 when none.
int LibraryLogFd();

}  // namespace zem::Korvel
