// A card's media file, open and locked for this process alone.
//
// The lock is an flock on the open file description: it goes with the
// process (a restart after a kill finds the file free), a fork's child shares
// it, and no other descriptor of the file drops it. A second process that
// opens the same file is refused before it reads or writes any byte of it.
#pragma once

#include <memory>
#include <string>

namespace card {

class MediaFile {
 public:
  // Opens (creating, mode 0600) and locks the file. Throws std::system_error:
  // EWOULDBLOCK with "media file PATH is in use by another process" when
  // another process holds it, else the open's error.
  static std::shared_ptr<MediaFile> open(const std::string &path);
  ~MediaFile();
  MediaFile(const MediaFile &) = delete;
  MediaFile &operator=(const MediaFile &) = delete;

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // A temporary card's file: its name removed once it is open, so that the
  // bytes go with the last descriptor however the process ends (a killed
  // process leaves no card-sized file behind). Its stores then say nothing
  // of a file that no longer has its name.
  void unlink_name();
  bool unlinked() const { return unlinked_; }

 private:
  MediaFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  bool unlinked_ = false;
};

}  // namespace card
