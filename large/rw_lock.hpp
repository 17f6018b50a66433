#pragma once
// A reader-writer lock that lets a waiting writer go before new readers. The standard
// shared_mutex on glibc prefers readers, so a steady stream of viewport reads could hold the
// index job off its next block for good.

#include <pthread.h>

namespace uvo::large {

class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace uvo::large
