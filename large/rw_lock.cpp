/*
 * Forwards exclusive and shared locking to a pthread read-write lock created with a writer
 * preference.
 */
#include "large/rw_lock.hpp"

#include <cstdlib>

namespace uvo::large {

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind a thread must not take the shared lock again while holding it: a writer waiting
  // in between would deadlock both.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstLock::~WriterFirstLock() {
  pthread_rwlock_destroy(&lock_);
}

void WriterFirstLock::lock() {
  pthread_rwlock_wrlock(&lock_);
}
void WriterFirstLock::unlock() {
  pthread_rwlock_unlock(&lock_);
}
void WriterFirstLock::lock_shared() {
  pthread_rwlock_rdlock(&lock_);
}
void WriterFirstLock::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace uvo::large
