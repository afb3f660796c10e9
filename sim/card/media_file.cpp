/*
 * Opens a media file under an exclusive lock that lasts as long as the MediaFile object, whose
 * destructor closes the descriptor.
 */
#include "card/media_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace card {

std::shared_ptr<MediaFile> MediaFile::open(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "media file " + path + " cannot be opened");
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      throw std::system_error(e, std::generic_category(), "media file " + path + " is in use by another process");
    throw std::system_error(e, std::generic_category(), "media file " + path + " cannot be locked");
  }
  return std::shared_ptr<MediaFile>(new MediaFile(path, fd));
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Removes only the name: the open descriptor keeps the contents usable until it is closed. A
// failed unlink can be tried again.
void MediaFile::unlink_name() {
  if (!unlinked_ && ::unlink(path_.c_str()) == 0) unlinked_ = true;
}

}  // namespace card
