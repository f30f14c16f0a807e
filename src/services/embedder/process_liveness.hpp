#pragma once
// Whether a process id names a running process: the platform's part of reading Loomwright's endpoint file.
#include <cstdint>

namespace mnemix::embedder {

// True when `pid` names a live process. Only existence is tested, not identity; a process of another user
// counts as alive, a zombie (exited, not yet reaped) as gone. Ids that no process id can hold are never
// alive.
bool process_is_alive(int64_t pid);

}  // namespace mnemix::embedder
