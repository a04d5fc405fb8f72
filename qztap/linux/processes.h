// The process-list text of the platform module, built from the sound
// server's playing and recording streams.
//
// Thread-safety: pure functions, callable from any thread.
#ifndef TESSARINE_QZTAP_LINUX_PROCESSES_H_
#define TESSARINE_QZTAP_LINUX_PROCESSES_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qztap/linux/pulse.h"

namespace tessarine::qztap {

// The identifier call detection knows for a process binary that sets no app
// id ("zoom" -> "us.zoom.xos"); the binary name itself when it is not a known
// call application.
std::string call_app_id(std::string_view binary);

// `text` without tabs, line feeds and other control characters (bytes below
// 0x20 and 0x7f), so that it cannot forge a field or a line.
std::string sanitize_field(std::string_view text);

// The identifier of a stream's process: the portal app id or application.id
// when set, else the call-app map of the binary name, else empty.
std::string stream_app_id(const Props& props);

// One line "pid\tid\tinput\toutput\n" per process that runs an uncorked
// stream, grouped by application.process.id in order of first appearance.
// A stream whose own properties have no application.process.id takes it,
// and application.process.binary when it has none either, from its client.
// Streams without a client (made by server modules), without a valid process
// id, or of `self_pid` are left out, and so are recording streams that are
// no recording of an input: those on a monitor source and level meters. The
// identifier of a process is the first non-empty one of its streams.
std::string process_list_text(const std::vector<StreamInfo>& streams,
                              long self_pid);

// The process list of the server that the usual client settings name, over
// one connection kept for the whole program and opened again when it has
// failed (a poll every 2 s costs no new connection and loop thread). The
// connection follows the server's change events for streams, clients and
// sources: the list is read again only after one came, and otherwise the
// list read last is given without asking the server (an idle desktop costs
// a poll no round trip). A change that the server reported a moment before
// the call may show at the next call. Error: the server's text. Thread-safe:
// callers take turns.
std::expected<std::string, std::string> process_list_now();

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_PROCESSES_H_
