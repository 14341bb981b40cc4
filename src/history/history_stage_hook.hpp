// A seam in the read and update paths of the stored files (the stain history, the mesh roster)
// for tests: an allocation or a read that fails at a given stage cannot be produced on demand
// otherwise (a memory limit is neither deterministic nor compatible with the sanitizers), nor can
// the state of a lock be observed at the moment of a save.
#pragma once

namespace tarvic_ns
{
namespace history_stage_hook
{

/// Called with the stage's name ("read": the history file is open and about to be read;
/// "history_before": the record of the history before an update is about to be built;
/// "roster_read": the roster is about to be read for an update; "roster_save": the merged
/// roster is about to be saved, under its lock).
using Hook = void (*)(const char * stage);

/// Installs `hook` (nullptr removes it); returns the one it replaces. Not meant for production.
Hook install(Hook hook);
/// Runs the installed hook, if any; whatever it throws passes to the caller.
void at(const char * stage);

}  // namespace history_stage_hook
}  // namespace tarvic_ns
