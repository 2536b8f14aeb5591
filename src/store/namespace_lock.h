// One lock file per namespace serialises every read-modify-write of its
// store against other processes.
#pragma once

#include <string_view>

namespace tulvane {

// Lock files live here, below the real user's home from the user database:
// not below XDG_CACHE_HOME, which processes of one user may see differently,
// so that every process of the user finds the same lock.
inline constexpr std::string_view lock_directory_below_home = ".cache/tulvane/locks";

// Who takes the lock. A process waiting for it names the holder's process
// id, which the holder records in the lock file: a writer at once, as it may
// hold the lock across prompts; a reader only once it is about to ask
// (record_lock_holder), as a read that asks nothing holds it for moments.
enum class LockHolder { writer, reader };

// Returns a descriptor holding the exclusive lock of the namespace, waiting
// as long as another process holds it. The caller releases the lock by
// closing the descriptor. Every failure ends the process.
int acquire_namespace_lock(std::string_view namespace_name, LockHolder holder);

// Records this process as the holder of the lock held through fd. Only a
// courtesy to those that wait: a failed write is not reported.
void record_lock_holder(int fd) noexcept;

}  // namespace tulvane
