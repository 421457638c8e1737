// The native log records in Python's `logging`, under the logger "kavo_voice".
//
// Threads: records are emitted on any thread (pool threads, audio, Python)
// into the log facade's bounded queue (varn/base/src/log.h) and never wait
// for Python. Only the facade's writer thread takes the interpreter lock, to
// hand each batch to the logger; when it falls behind, the queue drops
// records and a later "log.records_dropped" record counts them.
//
// Levels: the native level follows the logger's effective level (ERROR,
// WARNING, INFO, DEBUG, and 5 for trace, named "TRACE" unless that number
// has a name already), read whenever a pool, encoder or decoder is created
// and about once a second by the writer thread; records below it are never
// formatted.
//
// Records: the message is "event key=value ...", and the record carries the
// event name as `kavo_event` and the fields as the dict `kavo_fields`. When
// no handler is configured anywhere on the logger's path, the record goes
// to `logging.lastResort` (warnings and errors on stderr) as the line
// "LEVEL kavo_voice event key=value ...".
//
// Exit: an atexit hook, which runs before logging's own shutdown, first
// waits (up to two seconds, with the lock released) until the writer thread
// has handed over every record logged before it, so a warning logged just
// before the exit still reaches the handlers; then it stops the hand-over
// (waiting for one in progress). Records after it go to stderr as lines.
#pragma once

namespace kavo::py {

// Routes native records into the "kavo_voice" logger (the first call) and
// reads its effective level. Needs the interpreter lock. Never fails: if
// Python's logging cannot be reached, records keep going to stderr and the
// Python error is cleared.
void follow_python_logging();

}  // namespace kavo::py
