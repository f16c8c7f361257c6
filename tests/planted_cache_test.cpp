// Objects that another user (or a link, or an object of the wrong kind or size) puts in /dev/shm
// under the names that the key cache had when it lived there, before the victim comes: the cache
// is the driver service's now, so none of them changes anything. The victim fills its cache,
// loads its key set from it, seals and opens; the planted object stays as it was, and nothing of
// the cache appears in /dev/shm.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/child_process.h"
#include "tests/sim_machine.h"
#include "tests/test_users.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;

// What the victim's process found wrong; 0 when nothing.
enum VictimFault {
  VictimOk = 0,
  CannotBecomeVictim,
  OpenFailed,
  NotTheCardsKeys,
  CacheNotKept,
  NotLoadedFromCache,
  DiagnosticLine,
  SealedTextDoesNotOpen,
};

const char* Describe(int fault) {
  switch (fault) {
    case VictimOk:
      return "ok";
    case CannotBecomeVictim:
      return "the child could not become the victim";
    case OpenFailed:
      return "the open failed";
    case NotTheCardsKeys:
      return "the open loaded key set 1 that is not the card's";
    case CacheNotKept:
      return "the marker could not be stored in the victim's cache";
    case NotLoadedFromCache:
      return "the second open did not load from the victim's cache";
    case DiagnosticLine:
      return "an open printed a diagnostic line";
    case SealedTextDoesNotOpen:
      return "a message sealed with the opened card does not open back";
  }
  return fault < 0 ? "the victim was killed by a signal" : "unexpected exit status";
}

// One planted object: what it is, whose, and under which of the two names.
struct Plant {
  const char* name;
  bool region;  // under the region's name, else the semaphore's
  enum Kind { File, Directory, Fifo, Link } kind;
  bool victims;  // owned by the victim itself, else by the planter
  mode_t mode;
  off_t size;
  bool marked;  // a region holding another card's key sets and the marker
  bool inUse;   // a process of the owner keeps it open and locked, as a live user did
};

constexpr off_t Region = KeyCacheSize;

const Plant kPlants[] = {
    {"othersRegionOpenToAllMarked", true, Plant::File, false, 0666, Region, true, true},
    {"othersRegionOpenToAllEmpty", true, Plant::File, false, 0666, Region, false, true},
    {"othersRegionOwnerOnly", true, Plant::File, false, 0600, Region, true, false},
    {"othersSemaphoreOpenToAll", false, Plant::File, false, 0666, 0, false, false},
    {"othersSemaphoreOwnerOnly", false, Plant::File, false, 0600, 0, false, false},
    {"directoryAsRegion", true, Plant::Directory, false, 0777, 0, false, false},
    {"fifoAsSemaphore", false, Plant::Fifo, false, 0666, 0, false, false},
    {"ownRegionOpenToGroup", true, Plant::File, true, 0640, Region, true, false},
    {"ownRegionTooShortInUse", true, Plant::File, true, 0600, 4096, true, true},
    {"linkToVictimsOwnFile", true, Plant::Link, false, 0600, Region, true, false},
};

// The bytes a planted region holds: key sets unlike the card's, and the marker when `marked`.
Bytes PlantedBytes(off_t size, bool marked) {
  Bytes bytes(static_cast<size_t>(size), 0);
  if (!marked) return bytes;
  for (size_t i = 0; i < 808 && i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  if (bytes.size() >= CacheMarkerOffset + CacheMarkerSize) {
    std::memcpy(bytes.data() + CacheMarkerOffset, CacheMarker, CacheMarkerSize);
  }
  return bytes;
}

// What a file looks like from outside: kind, owner, mode, and contents.
struct Seen {
  mode_t mode = 0;
  uid_t uid = 0;
  Bytes bytes;
  bool operator==(const Seen& o) const {
    return mode == o.mode && uid == o.uid && bytes == o.bytes;
  }
};

Seen Look(const std::string& path) {
  Seen seen;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return seen;
  seen.mode = st.st_mode;
  seen.uid = st.st_uid;
  if (S_ISREG(st.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    seen.bytes.resize(static_cast<size_t>(st.st_size));
    if (fd < 0 || pread(fd, seen.bytes.data(), seen.bytes.size(), 0) != st.st_size) {
      seen.bytes.assign(1, 0xEE);
    }
    if (fd >= 0) close(fd);
  }
  return seen;
}

class PlantedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!GetTestUser("quorcache-plant", &planter_, &why) ||
        !GetTestUser("quorcache-victim", &victim_, &why)) {
      GTEST_SKIP() << "planted objects need two other users: " << why;
    }
    // The names carry a suffix of this run, as the old names did when QUOR_IPC_SUFFIX was set,
    // so parallel runs never meet; the victim runs with that suffix set.
    static int counter = 0;
    suffix_ = ".planted-test." + std::to_string(getpid()) + "." + std::to_string(++counter);
    // The victim reaches the served card's socket through the directory and its group.
    ASSERT_EQ(chmod(machine_.dir().c_str(), 0711), 0);
    ASSERT_TRUE(machine_.Start());
    const std::string socket = machine_.dir() + "/card.sock";
    ASSERT_EQ(chown(socket.c_str(), 0, victim_.gid), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0660), 0);
  }

  // The object's path for the user `uid`, as the cache named it in /dev/shm: the user id, then
  // the suffix.
  std::string PathFor(const char* object, uid_t uid) const {
    return "/dev/shm/" + std::string(object) + "." + std::to_string(uid) + suffix_;
  }

  // The entries of /dev/shm that carry this run's suffix.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.find(suffix_) != std::string::npos) names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Makes `plant` under the victim's name as its owner would; the link points to a file of the
  // victim's own, `*target`. A process that keeps using the object is returned in `*user`.
  void MakePlant(const Plant& plant, const TestUser& victim, const std::string& path,
                 std::string* target, pid_t* user) {
    const TestUser& owner = plant.victims ? victim : planter_;
    *user = -1;
    if (plant.kind == Plant::Link) {
      // A file of the victim, just what its cache would accept if the name were followed.
      *target = "/dev/shm/planted-target" + suffix_;
      int fd = open(target->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      const Bytes bytes = PlantedBytes(plant.size, plant.marked);
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(fchown(fd, victim.uid, victim.gid), 0);
      close(fd);
    }
    // The owner makes it, so that its kind, owner and mode are what a real planter leaves.
    int made = Reap(Spawn(
        [&] {
          if (!BecomeUser(owner)) return 90;
          umask(0);
          switch (plant.kind) {
            case Plant::Directory:
              return mkdir(path.c_str(), plant.mode) == 0 ? 0 : 91;
            case Plant::Fifo:
              return mkfifo(path.c_str(), plant.mode) == 0 ? 0 : 92;
            case Plant::Link:
              return symlink(target->c_str(), path.c_str()) == 0 ? 0 : 93;
            case Plant::File:
              break;
          }
          int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, plant.mode);
          const Bytes bytes = PlantedBytes(plant.size, plant.marked);
          if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return 94;
          close(fd);
          return 0;
        },
        false));
    ASSERT_EQ(made, 0) << "planting failed";
    if (plant.inUse) {
      // As a live user of the region does: a read lock on its first byte, kept.
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      *user = Spawn(
          [&] {
            close(ready[0]);
            if (!BecomeUser(owner)) return 1;
            int fd = open(path.c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_len = 1;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1;
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
          },
          false);
      close(ready[1]);
      char ok = 1;
      ASSERT_EQ(read(ready[0], &ok, 1), 1);
      close(ready[0]);
      ASSERT_EQ(ok, 0) << "the planted region's user could not lock it";
    }
  }

  // The victim opens its card with key set 1 (reading the card and filling its cache), stores
  // the marker, opens again (from the cache), checks what it got, seals and opens a message, then
  // exits as an application does. Its exit status is a VictimFault.
  int RunVictim(const TestUser* victim) {
    const Bytes card = machine_.card();
    const std::string suffix = suffix_;
    return Reap(Spawn(
        [&] {
          if (victim != nullptr && !BecomeUser(*victim)) return int{CannotBecomeVictim};
          setenv("QUOR_IPC_SUFFIX", suffix.c_str(), 1);  // what the old names followed
          char first[QUOR_HANDLE_SIZE], handle[QUOR_HANDLE_SIZE];
          testing::internal::CaptureStdout();
          const int32_t filled = QuorOpenCardV21(first);
          const bool marked = filled == 0 && MarkKeyCacheFilled() == 0;
          const int32_t rc = QuorOpenCardV21(handle);
          const std::string printed = testing::internal::GetCapturedStdout();
          if (filled != 0 || rc != 0) return int{OpenFailed};
          if (!marked) return int{CacheNotKept};
          const CardContext* c = FindCardContext(handle);
          if (c == nullptr || std::memcmp(c->signedToken, card.data(), 128) != 0 ||
              std::memcmp(c->messageKey, card.data() + 128, 16) != 0 ||
              std::memcmp(&c->tokenKey, card.data() + 144, 260) != 0)
            return int{NotTheCardsKeys};
          if (OpenedFromCache.load() != 1) return int{NotLoadedFromCache};
          if (printed.find("Error in File:") != std::string::npos) return int{DiagnosticLine};
          const char message[] = "planted";
          std::vector<char> sealed(QUOR_SEALED_CAPACITY(sizeof message));
          int32_t sealedLen = 0;
          uint8_t plain[64] = {}, token[QUOR_TOKEN_SIZE];
          int32_t plainLen = sizeof plain, tokenLen = 0;
          testing::internal::CaptureStdout();
          bool round = QuorEncryptMessageV21(handle, reinterpret_cast<const uint8_t*>(message),
                                             sizeof message, sealed.data(), &sealedLen) == 0 &&
                       QuorDecryptMessageV21(handle, sealed.data(), sealedLen, plain, &plainLen,
                                             token, &tokenLen) == 0 &&
                       plainLen == static_cast<int32_t>(sizeof message) &&
                       std::memcmp(plain, message, sizeof message) == 0;
          testing::internal::GetCapturedStdout();
          QuorCloseCardV21(handle);
          QuorCloseCardV21(first);
          return int{round ? VictimOk : SealedTextDoesNotOpen};
        },
        /*cleanExit=*/true));
  }

  SimMachine machine_;
  TestUser planter_, victim_;
  std::string suffix_;
};

TEST_F(PlantedCacheTest, APlantedObjectChangesNothing) {
  for (const Plant& plant : kPlants) {
    // Root is a victim too: no mode keeps it out of another user's object.
    const TestUser* victims[] = {&victim_, nullptr};
    for (const TestUser* victim : victims) {
      const TestUser root{"root", 0, 0};
      const TestUser& who = victim != nullptr ? *victim : root;
      SCOPED_TRACE(std::string(plant.name) + ", victim " + who.name);
      const std::string path = PathFor(plant.region ? "systemshm.001" : "systemsen.001", who.uid);
      std::string target;
      pid_t user = -1;
      MakePlant(plant, who, path, &target, &user);
      const Seen planted = Look(path), plantedTarget = Look(target);
      const std::vector<std::string> before = Entries();

      const int fault = RunVictim(victim);
      EXPECT_EQ(fault, VictimOk) << Describe(fault);
      std::printf("planted %-28s victim %-16s: %s\n", plant.name, who.name.c_str(),
                  Describe(fault));
      EXPECT_TRUE(Look(path) == planted) << "the planted object was changed";
      if (!target.empty()) {
        EXPECT_TRUE(Look(target) == plantedTarget) << "the link's file changed";
      }
      EXPECT_EQ(Entries(), before) << "the victim made or removed something in /dev/shm";

      if (user > 0) {
        kill(user, SIGKILL);
        Reap(user);
      }
      if (plant.kind == Plant::Directory) {
        rmdir(path.c_str());
      } else {
        unlink(path.c_str());
      }
      if (!target.empty()) unlink(target.c_str());
    }
  }
}

}  // namespace
