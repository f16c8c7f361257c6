// kvtcard issue and kvtcard show: card images of a key group, and what an image holds.
//
// A key group is a file holding, for each of the two key sets, the issuer's RSA key pair and
// the message key. Every card of a group carries the same message keys and the issuers' public
// keys as token keys, so each can open what the others seal; each card has its own identity
// token, signed with the issuer's private key of each set.
//
// Group file layout (1464 bytes, numbers little-endian):
//   0    8    magic "KVTGROUP"
//   8    4    version, 1
//   12   4    number of key sets, 2
//   16   724  key set 1: RsaPrivateKey record (708 bytes), message key (16 bytes)
//   740  724  key set 2: the same
// The first 260 bytes of an RsaPrivateKey record are the matching RsaPublicKey record.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cardapi/message_format.h"
#include "crypto/byte_order.h"
#include "crypto/hex.h"
#include "crypto/keygen.h"
#include "crypto/md5.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"
#include "crypto/wipe.h"
#include "platform/exit_codes.h"
#include "sim/file_io.h"
#include "sim/kvtcard.h"
#include "sim/options.h"
#include "sim/private_files.h"

namespace {

// Creates card images whose keys come from a shared key group, and reports on an image without
// revealing its keys. RunIssue seeds a random pool, creates the group or loads the one present,
// settles the 16-byte identity token and lets BuildImage lay out both key sets in memory before
// the image file is made. CreateGroup and LoadGroup write and read the same record layout, and a
// creation that loses a race ends in LoadGroup. The pool, the private keys and the file buffers
// live in Wiped holders, so an early return clears them too.
const char IssueHelp[] =
    "usage: kvtcard issue --group FILE --out IMAGE [--identity TEXT]\n"
    "\n"
    "Makes a card image with two key sets. Each set holds the card's identity token signed\n"
    "with the group's issuer key for that set, the group's message key, and the issuer's\n"
    "public key as token key. All cards of one group can open each other's messages.\n"
    "\n"
    "  --group FILE     the key group; created with new keys when missing. It holds private\n"
    "                   keys: it must be readable by its owner only, and is refused otherwise\n"
    "  --out IMAGE      the card image to make (4096 bytes, owner-only); must not exist yet\n"
    "  --identity TEXT  the identity token is the MD5 digest of TEXT (16 bytes), so the same\n"
    "                   text always gives the same token; without it the token is random\n"
    "\n"
    "Exit status: 0 issued; 1 the group or the image cannot be used or made; 2 usage error.\n";

const char ShowHelp[] =
    "usage: kvtcard show --image FILE\n"
    "\n"
    "Prints, for both key sets of a card image, the identity token (hexadecimal, recovered\n"
    "from the signed token with the token key) and MD5 fingerprints of the message key and\n"
    "the token key. No key is printed. A blank key set (nothing written) and a damaged one\n"
    "(its signed token does not open with its token key) are named so.\n"
    "\n"
    "Exit status: 0 both key sets are sound; 1 the image cannot be read, or a key set is\n"
    "blank or damaged; 2 usage error.\n";

constexpr char GroupMagic[8] = {'K', 'V', 'T', 'G', 'R', 'O', 'U', 'P'};
constexpr uint32_t GroupVersion = 1;
constexpr int KeySets = KeySetCount;
constexpr size_t GroupSetSize = sizeof(RsaPrivateKey) + MessageKeySize;
constexpr size_t GroupHeaderSize = 16;  // magic, version and number of key sets
constexpr size_t GroupFileSize = GroupHeaderSize + KeySets * GroupSetSize;
static_assert(sizeof(RsaPublicKey) == TokenKeySize && GroupFileSize == 1464, "group layout");

// The identity token a card carries signed, as every sealed message names its sender: the MD5
// digest of --identity, or random bytes.
constexpr uint32_t IdentityTokenSize = cardapi::MessageTokenSize;
static_assert(IdentityTokenSize == Md5DigestSize, "an identity text's digest is a whole token");

// Key sets are indexed from 0 here, while KeySetBase and the printed messages count from 1. The
// plain-array layout lets Wiped clear it as raw bytes.
struct GroupKeys {
  RsaPrivateKey issuer[KeySets];
  uint8_t messageKey[KeySets][MessageKeySize];
};

// Wipes its object on every way out of the scope.
template <typename T>
class Wiped {
 public:
  // Zeroing through memset suits plain data such as byte arrays and C structs; a type with its own
  // constructor would have its state overwritten.
  Wiped() { std::memset(&value_, 0, sizeof value_); }
  ~Wiped() { SecureWipe(&value_, sizeof value_); }
  T* get() { return &value_; }
  // For an array type this yields the array itself, so *raw + 8 is the address of byte 8, whereas
  // get() gives a pointer to the whole array.
  T& operator*() { return value_; }

 private:
  T value_;
};

std::string Md5Hex(const uint8_t* data, uint32_t len) {
  Md5Context ctx;
  uint8_t digest[Md5DigestSize];
  Md5Start(&ctx);
  Md5Feed(&ctx, data, len);
  Md5Finish(digest, &ctx);
  return HexString(digest, sizeof digest);
}

// A pool seeded with 256 bytes from the operating system.
bool SeedPool(RandomPool* pool) {
  uint8_t seed[256];
  if (!SystemRandom(seed, sizeof seed)) {
    SecureWipe(seed, sizeof seed);
    return false;
  }
  RandomPoolStart(pool);
  RandomPoolMix(pool, seed, sizeof seed);
  SecureWipe(seed, sizeof seed);
  // Starts at 1 so that a call that left it unset would count as an unready pool, not a full one.
  uint32_t shortfall = 1;
  RandomPoolShortfall(&shortfall, pool);
  return shortfall == 0;
}

// The toolkit's private-key operations print the key length on standard output; the
// command's own output stays readable without it.
int SignQuietly(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                const RsaPrivateKey* key) {
  // Output of the command still in the buffer goes out first; otherwise it would be flushed to the
  // null device below.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open(NullDevice, O_WRONLY);
  // Redirects only if the old descriptor could be saved, because standard output could not be
  // restored otherwise. Without redirection the signing still goes ahead, just not quietly.
  if (saved >= 0 && null >= 0) ::dup2(null, 1);
  int rc = RsaPrivateKeyEncrypt(out, outLen, in, inLen, key);
  // The toolkit's text may still be buffered and has to drain into the null device before
  // descriptor 1 is restored.
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, 1);
    ::close(saved);
  }
  if (null >= 0) ::close(null);
  return rc;
}

// Loads the group at `path`. Returns false after printing why.
bool LoadGroup(const char* path, GroupKeys* keys) {
  int fd = OpenForReading(path, false);
  if (fd < 0) {
    std::fprintf(stderr, "kvtcard issue: cannot open the group %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  Wiped<uint8_t[GroupFileSize]> raw;
  struct stat st;
  const char* problem = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if ((problem = PrivateFileProblem(fd, path)) != nullptr) {
  } else if (st.st_size != static_cast<off_t>(GroupFileSize) || !ReadAll(fd, *raw, GroupFileSize)) {
    problem = "not a key group file (wrong size)";
  } else if (std::memcmp(*raw, GroupMagic, sizeof GroupMagic) != 0) {
    problem = "not a key group file";
  } else if (LoadLe32(*raw + 8) != GroupVersion || LoadLe32(*raw + 12) != KeySets) {
    problem = "a key group file of an unknown version";
  }
  ::close(fd);
  if (problem != nullptr) {
    std::fprintf(stderr, "kvtcard issue: refusing the group %s: %s\n", path, problem);
    return false;
  }
  for (int s = 0; s < KeySets; ++s) {
    const uint8_t* set = *raw + GroupHeaderSize + s * GroupSetSize;
    std::memcpy(&keys->issuer[s], set, sizeof(RsaPrivateKey));
    std::memcpy(keys->messageKey[s], set + sizeof(RsaPrivateKey), MessageKeySize);
  }
  return true;
}

// Creates a new group at `path` unless one appears there meanwhile. Returns 1 when created,
// 0 when someone else's group is now there, -1 after printing an error.
int CreateGroup(const char* path, GroupKeys* keys, RandomPool* pool) {
  for (int s = 0; s < KeySets; ++s) {
    RsaKeyRequest request{1024, 1};
    Wiped<RsaPublicKey> pub;
    int rc = RsaGenerateKeyPair(pub.get(), &keys->issuer[s], &request, pool);
    if (rc != 0) {
      std::fprintf(stderr, "kvtcard issue: key generation failed (toolkit code %d)\n", rc);
      return -1;
    }
    rc = RandomPoolDraw(keys->messageKey[s], MessageKeySize, pool);
    if (rc != 0) {
      std::fprintf(stderr, "kvtcard issue: no random bytes (toolkit code %d)\n", rc);
      return -1;
    }
  }
  Wiped<uint8_t[GroupFileSize]> raw;
  std::memcpy(*raw, GroupMagic, sizeof GroupMagic);
  StoreLe32(*raw + 8, GroupVersion);
  StoreLe32(*raw + 12, KeySets);
  for (int s = 0; s < KeySets; ++s) {
    uint8_t* set = *raw + GroupHeaderSize + s * GroupSetSize;
    std::memcpy(set, &keys->issuer[s], sizeof(RsaPrivateKey));
    std::memcpy(set + sizeof(RsaPrivateKey), keys->messageKey[s], MessageKeySize);
  }
  // Written completely under a temporary name and linked into place, so no reader ever sees a
  // partial group and two issuers racing on a new group end up sharing one.
  std::string temporary = std::string(path) + ".new." + std::to_string(::getpid());
  int fd = CreatePrivateFile(temporary.c_str());
  if (fd < 0) {
    std::fprintf(stderr, "kvtcard issue: cannot create the group %s: %s\n", path,
                 std::strerror(errno));
    return -1;
  }
  bool written = WriteAll(fd, *raw, GroupFileSize) && SyncFile(fd);
  ::close(fd);
  int linked = written ? LinkNewName(temporary.c_str(), path) : -1;
  int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return 1;
  if (written && linkError == EEXIST) return 0;
  std::fprintf(stderr, "kvtcard issue: cannot create the group %s: %s\n", path,
               std::strerror(written ? linkError : errno));
  return -1;
}

// Fills the 4096-byte image from the group and the identity token. False after printing.
bool BuildImage(uint8_t* image, const GroupKeys& keys, const uint8_t token[IdentityTokenSize]) {
  std::memset(image, 0, CardMemorySize);
  for (int s = 0; s < KeySets; ++s) {
    uint8_t* set = image + KeySetBase(s + 1);
    const RsaPrivateKey& issuer = keys.issuer[s];
    RsaPublicKey tokenKey;
    std::memcpy(&tokenKey, &issuer, sizeof tokenKey);
    uint32_t signedLen = 0;
    int rc = SignQuietly(set + SignedTokenOffset, &signedLen, token, IdentityTokenSize, &issuer);
    if (rc != 0 || signedLen != SignedTokenSize) {
      std::fprintf(stderr, "kvtcard issue: cannot sign the identity token (toolkit code %d)\n", rc);
      return false;
    }
    std::memcpy(set + MessageKeyOffset, keys.messageKey[s], MessageKeySize);
    std::memcpy(set + TokenKeyOffset, &tokenKey, sizeof tokenKey);
    // The card is useless if its token does not open with its own token key: check now.
    uint8_t opened[128];
    uint32_t openedLen = 0;
    rc = RsaPublicKeyDecrypt(opened, &openedLen, set + SignedTokenOffset, SignedTokenSize,
                             &tokenKey);
    if (rc != 0 || openedLen != IdentityTokenSize ||
        std::memcmp(opened, token, IdentityTokenSize) != 0) {
      std::fprintf(stderr, "kvtcard issue: the group's key for set %d is unusable\n", s + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

int RunIssue(int argc, char** argv) {
  const char* groupPath = nullptr;
  const char* outPath = nullptr;
  const char* identity = nullptr;
  switch (ParseOptions(argc, argv,
                       {{"group", &groupPath}, {"out", &outPath}, {"identity", &identity}})) {
    case ParseResult::Help:
      std::fputs(IssueHelp, stdout);
      return ExitOk;
    case ParseResult::Error:
      return ExitUsage;
    case ParseResult::Ok:
      break;
  }
  if (groupPath == nullptr || outPath == nullptr) {
    std::fputs("kvtcard issue: --group FILE and --out IMAGE are required (try --help)\n", stderr);
    return ExitUsage;
  }
  if (PathExists(outPath)) {
    std::fprintf(stderr, "kvtcard issue: %s already exists; a card image is never overwritten\n",
                 outPath);
    return ExitFailure;
  }

  Wiped<RandomPool> pool;
  Wiped<GroupKeys> keys;
  if (!SeedPool(pool.get())) {
    std::fputs("kvtcard issue: cannot gather random seed from the system\n", stderr);
    return ExitFailure;
  }
  bool created = false;
  if (!PathExists(groupPath)) {
    int rc = CreateGroup(groupPath, keys.get(), pool.get());
    if (rc < 0) return ExitFailure;
    created = rc == 1;
  }
  if (!created && !LoadGroup(groupPath, keys.get())) return ExitFailure;

  uint8_t token[IdentityTokenSize];
  if (identity != nullptr) {
    Md5Context ctx;
    Md5Start(&ctx);
    Md5Feed(&ctx, reinterpret_cast<const uint8_t*>(identity),
            static_cast<uint32_t>(std::strlen(identity)));
    Md5Finish(token, &ctx);
  } else if (RandomPoolDraw(token, sizeof token, pool.get()) != 0) {
    std::fputs("kvtcard issue: no random bytes for the identity token\n", stderr);
    return ExitFailure;
  }

  Wiped<uint8_t[CardMemorySize]> image;
  if (!BuildImage(*image, *keys, token)) return ExitFailure;
  int fd = CreatePrivateFile(outPath);
  if (fd < 0) {
    std::fprintf(stderr, "kvtcard issue: cannot create %s: %s\n", outPath, std::strerror(errno));
    return ExitFailure;
  }
  bool written = WriteAll(fd, *image, CardMemorySize) && SyncFile(fd);
  int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(outPath);
    std::fprintf(stderr, "kvtcard issue: cannot write %s: %s\n", outPath,
                 std::strerror(writeError));
    return ExitFailure;
  }
  std::printf("kvtcard: issued %s with identity token %s (%s group %s)\n", outPath,
              HexString(token, sizeof token).c_str(), created ? "new" : "existing", groupPath);
  return ExitOk;
}

int RunShow(int argc, char** argv) {
  const char* imagePath = nullptr;
  switch (ParseOptions(argc, argv, {{"image", &imagePath}})) {
    case ParseResult::Help:
      std::fputs(ShowHelp, stdout);
      return ExitOk;
    case ParseResult::Error:
      return ExitUsage;
    case ParseResult::Ok:
      break;
  }
  if (imagePath == nullptr) {
    std::fputs("kvtcard show: --image FILE is required (try --help)\n", stderr);
    return ExitUsage;
  }
  int fd = OpenForReading(imagePath, true);
  if (fd < 0) {
    std::fprintf(stderr, "kvtcard show: cannot open %s: %s\n", imagePath, std::strerror(errno));
    return ExitFailure;
  }
  Wiped<uint8_t[CardMemorySize]> image;
  struct stat st;
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == CardMemorySize &&
               ReadAll(fd, *image, CardMemorySize);
  ::close(fd);
  if (!whole) {
    std::fprintf(stderr, "kvtcard show: %s is not a card image (a card image has %u bytes)\n",
                 imagePath, CardMemorySize);
    return ExitFailure;
  }
  bool blankImage = true;
  for (uint32_t i = 0; i < CardMemorySize && blankImage; ++i) blankImage = (*image)[i] == 0;
  if (blankImage) {
    std::printf(
        "the card image %s is blank: no key set has been written to it (kvtcard issue "
        "makes card images with key sets)\n",
        imagePath);
    return ExitFailure;
  }
  int status = ExitOk;
  for (int s = 0; s < KeySets; ++s) {
    const uint8_t* set = *image + KeySetBase(s + 1);
    bool blank = true;
    for (uint32_t i = 0; i < KeySetSize && blank; ++i) blank = set[i] == 0;
    if (blank) {
      std::printf("key set %d: blank: nothing has been written to it\n", s + 1);
      status = ExitFailure;
      continue;
    }
    RsaPublicKey tokenKey;
    std::memcpy(&tokenKey, set + TokenKeyOffset, sizeof tokenKey);
    uint8_t token[128];
    uint32_t tokenLen = 0;
    int rc =
        RsaPublicKeyDecrypt(token, &tokenLen, set + SignedTokenOffset, SignedTokenSize, &tokenKey);
    if (rc == 0 && tokenLen == IdentityTokenSize) {
      std::printf("key set %d: identity token %s\n", s + 1, HexString(token, tokenLen).c_str());
    } else if (rc == 0) {
      std::printf("key set %d: damaged: its identity token has %u bytes, not %u (%s)\n", s + 1,
                  tokenLen, IdentityTokenSize, HexString(token, tokenLen).c_str());
      status = ExitFailure;
    } else {
      std::printf(
          "key set %d: damaged: the signed token does not open with the token key (toolkit "
          "code %d)\n",
          s + 1, rc);
      status = ExitFailure;
    }
    std::printf("key set %d: message key fingerprint %s\n", s + 1,
                Md5Hex(set + MessageKeyOffset, MessageKeySize).c_str());
    std::printf("key set %d: token key fingerprint %s (%u bits)\n", s + 1,
                Md5Hex(set + TokenKeyOffset, TokenKeySize).c_str(), tokenKey.bits);
  }
  return status;
}
