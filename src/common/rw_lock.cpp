/*
 * Wraps one pthread rwlock that the constructor sets to glibc's writer-preferring, non-recursive
 * kind. Each member is one pthread call. Any nonzero result other than the expected "not now"
 * answers of the try and shared calls becomes std::system_error.
 */
#include "common/rw_lock.hpp"

#include <cerrno>
#include <system_error>

namespace mnemix {

namespace {
void check(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "reader-writer lock");
}
}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&lock_, &attr);
  // The attribute object is released before the init result is checked, so it is freed even when
  // init fails.
  pthread_rwlockattr_destroy(&attr);
  check(rc);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() {
  pthread_rwlock_destroy(&lock_);
}

void WriterFirstSharedMutex::lock() {
  check(pthread_rwlock_wrlock(&lock_));
}
bool WriterFirstSharedMutex::try_lock() {
  const int rc = pthread_rwlock_trywrlock(&lock_);
  // EBUSY only means the lock is held now, so it is an answer rather than an error.
  if (rc == EBUSY) return false;
  check(rc);
  return true;
}
void WriterFirstSharedMutex::unlock() {
  pthread_rwlock_unlock(&lock_);
}
void WriterFirstSharedMutex::lock_shared() {
  int rc;
  // EAGAIN: the most readers the lock can count; wait for one to leave.
  while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  check(rc);
}
bool WriterFirstSharedMutex::try_lock_shared() {
  const int rc = pthread_rwlock_tryrdlock(&lock_);
  // Both "held now" and "reader count full" mean the lock cannot be taken without waiting, so
  // neither throws.
  if (rc == EBUSY || rc == EAGAIN) return false;
  check(rc);
  return true;
}
void WriterFirstSharedMutex::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace mnemix
