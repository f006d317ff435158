// What the entry prepares around the application and the main loop uses: the data directory rule,
// the terminal's key mode, signal disposition, the single-instance lock and the restart path.
#pragma once

#include "main/entry.h"

#include "vyr/thread.h"

#include <csignal>
#include <cstdint>

namespace tovrin::app
{

// A directory is a data directory when its appdata.json names a non-empty build whose SHA-256 (lower
// case hex) equals the recorded "hash".
bool data_dir_valid(const char *dir);
// The working directory is only trusted when it is ours and nobody else may write to it.
bool data_dir_trusted(const char *dir);
// A data directory of ours that others may read or enter becomes 0700.
void data_dir_tighten(const char *dir);
// Candidates: the working directory (when trusted), then ~/.tovrin; else the fallback unchanged.
// The result is a heap copy unless it is the fallback pointer itself.
const char *data_dir_choose(const char *fallback);

// Raw key mode on standard input and back to the attributes it had. No terminal is not an error.
void terminal_raw(void);
void terminal_restore(void);

// SIGINT/SIGTERM store their number in *stop (the loop acts on it); SIGSEGV/SIGABRT restore the
// terminal and re-raise. remove leaves the handlers so that they only re-raise or set nothing.
void signals_install(volatile sig_atomic_t *stop);
void signals_remove(void);

enum LockResult { LOCK_TAKEN, LOCK_HELD_ELSEWHERE, LOCK_ERROR };
// Exclusive, non-blocking lock on <dir>/lock (created 0700); *fd receives the descriptor.
LockResult instance_lock(const char *dir, int32_t *fd);
void instance_unlock(int32_t *fd);

// The process-wide log-file worker pool that the entry creates, or null.
VYR_ThreadPool *entry_log_pool(void);

// restartPath := heap copy of /proc/self/exe's target.
void entry_set_restart_path(LaunchRecord *launch);

} // namespace tovrin::app
