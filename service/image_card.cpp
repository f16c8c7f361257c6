#include "service/image_card.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cardapi/card_protocol.h"

namespace {

// Takes a write lock on the image's records as well as its flock: Wine turns the Windows
// driver's LockFile on its image into such a lock, so the two refuse each other, and a record
// lock names its holder. False after writing why into `why`.
// Writes into `why` who holds a record lock on the image that a write lock of ours would meet:
// the holder's process id and program, as the system names them; false when no holder is known.
bool DescribeHolder(int fd, const char* what, char* why, size_t size) {
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  holder.l_start = 0;
  holder.l_len = CardMemorySize;
  if (::fcntl(fd, F_GETLK, &holder) != 0 || holder.l_type == F_UNLCK || holder.l_pid <= 0) {
    return false;
  }
  char name[64] = "";
  char comm[64];
  std::snprintf(comm, sizeof comm, "/proc/%ld/comm", static_cast<long>(holder.l_pid));
  if (FILE* file = std::fopen(comm, "r")) {
    if (std::fgets(name, sizeof name, file) == nullptr) name[0] = '\0';
    std::fclose(file);
  }
  name[std::strcspn(name, "\n")] = '\0';
  std::snprintf(why, size, "%s: process %ld%s%s%s holds a lock on it", what,
                static_cast<long>(holder.l_pid), *name != '\0' ? " (" : "", name,
                *name != '\0' ? ")" : "");
  return true;
}

// Takes a write lock on the image's records as well as its flock: Wine turns the Windows
// driver's LockFile on its image into such a lock, so the two refuse each other, and a record
// lock names its holder. False after writing why into `why`.
bool LockRecords(int fd, char* why, size_t size) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = CardMemorySize;
  if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
  const int error = errno;
  if ((error == EAGAIN || error == EACCES) &&
      DescribeHolder(fd, "another program serves it", why, size)) {
    const size_t used = std::strlen(why);
    std::snprintf(why + used, size - used, " (the Windows driver under Wine shows as wineserver)");
  } else if (error == EAGAIN || error == EACCES) {
    std::snprintf(why, size, "another program holds a lock on it");
  } else {
    std::snprintf(why, size, "cannot lock it: %s", std::strerror(error));
  }
  return false;
}

// Opens the image for reading and writing; with `create`, makes a blank one when it does not
// exist. Returns -1 after printing why it cannot be served.
int OpenImage(const char* name, const char* path, const ImageCardOptions& options) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && !options.create) {
    std::fprintf(stderr, "%s: there is no card image %s%s\n", name, path, options.missingHint);
    return -1;
  }
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (::ftruncate(fd, CardMemorySize) != 0 || ::fsync(fd) != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", name, path, std::strerror(errno));
        ::close(fd);
        ::unlink(path);
        return -1;
      }
      std::fprintf(stderr, "%s: created a blank card image %s\n", name, path);
    }
  }
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", name, path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  const char* problem = nullptr;
  char text[256];
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size != CardMemorySize) {
    std::snprintf(text, sizeof text, "it has %lld bytes, a card image has exactly %u",
                  static_cast<long long>(st.st_size), CardMemorySize);
    problem = text;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    problem = "others may read or write it (the card holds keys) and it cannot be made owner-only";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The serving service holds the records locked as well, which names it.
    if (!DescribeHolder(fd, "another service is serving it", text, sizeof text)) {
      std::snprintf(text, sizeof text, "another service is serving it");
    }
    problem = text;
  } else if (!LockRecords(fd, text, sizeof text)) {
    problem = text;
  }
  if (problem != nullptr) {
    std::fprintf(stderr, "%s: refusing %s: %s\n", name, path, problem);
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "%s: made %s owner-only (mode was %03o): the card holds keys\n", name,
                 path, static_cast<unsigned>(st.st_mode & 0777));
  }
  return fd;
}

bool ReadImage(int fd, uint8_t* memory) {
  size_t done = 0;
  while (done < CardMemorySize) {
    ssize_t n = ::pread(fd, memory + done, CardMemorySize - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file shrank after it was checked
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<ImageCard> ImageCard::Open(const char* name, const char* path,
                                           const ImageCardOptions& options) {
  const int fd = OpenImage(name, path, options);
  if (fd < 0) return nullptr;
  std::unique_ptr<ImageCard> card(new ImageCard(name, fd, options));
  if (!ReadImage(fd, card->card_.Memory())) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", name, path, std::strerror(errno));
    return nullptr;
  }
  return card;
}

ImageCard::ImageCard(const char* name, int imageFd, const ImageCardOptions& options)
    : name_(name),
      imageFd_(imageFd),
      card_(options.latency),
      driver_(&card_),
      backend_(&card_, &driver_) {
  card_.SetStoreHook([this](uint16_t address, uint8_t value) { return Persist(address, value); });
  driver_.Port().SetBase(options.portBase);
  card_.faults = options.faults;
}

// Closing the image ends the lock; the card model then wipes its memory.
ImageCard::~ImageCard() { ::close(imageFd_); }

bool ImageCard::Persist(uint16_t address, uint8_t value) {
  ssize_t n;
  do {
    n = ::pwrite(imageFd_, &value, 1, address);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && ::fdatasync(imageFd_) == 0) return true;
  // The byte is refused, so the card and the file stay equal; the client sees a failed write.
  if (!persistFailed_) {
    std::fprintf(stderr, "%s: cannot write the card image: %s\n", name_,
                 n < 0 ? std::strerror(errno) : "short write");
    persistFailed_ = true;
  }
  return false;
}
