// The provider's two small lock classes: a process-private mutex and a
// scoped lock over it.
#pragma once

#include <pthread.h>

namespace vlx {

// A pthread mutex with default attributes. A failed initialisation throws
// std::system_error with the error pthread gave.
class mutex {
 public:
  mutex();
  virtual ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void acquire();
  void release();

 private:
  pthread_mutex_t mutex_;
};

// Locks its mutex for its own lifetime.
class lock {
 public:
  explicit lock(mutex* m);
  virtual ~lock();
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;

 private:
  mutex* mutex_;
};

}  // namespace vlx
