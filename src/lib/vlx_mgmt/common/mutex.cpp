/*
 * Wraps a pthread mutex, and a scoped lock that acquires it on construction and releases it on
 * destruction, also when an exception leaves the scope.
 */
#include "vlx_mgmt/common/mutex.h"

#include <system_error>

namespace vlx {

mutex::mutex() {
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_mutex_init");
}

mutex::~mutex() { pthread_mutex_destroy(&mutex_); }

void mutex::acquire() { pthread_mutex_lock(&mutex_); }

void mutex::release() { pthread_mutex_unlock(&mutex_); }

// The mutex is not owned: it must not be null and must outlive the lock.
lock::lock(mutex* m) : mutex_(m) { mutex_->acquire(); }

lock::~lock() { mutex_->release(); }

}  // namespace vlx
