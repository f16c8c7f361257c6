// quorcrypt: seals and opens files with the card, as an application does, through the public
// header; the streamed forms use the card layer's internal interface beside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/commands.h"

namespace {

// What the two systems do differently with files: Windows opens them in text mode unless told
// otherwise (line ends and ^Z would be translated), and its rename does not replace a file.
#ifdef _WIN32
constexpr int kBinary = O_BINARY;
constexpr char kNullDevice[] = "NUL";
int SyncFile(int fd) { return _commit(fd); }
int ReplaceFile(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = EACCES;
  return -1;
}
#else
constexpr int kBinary = 0;
constexpr char kNullDevice[] = "/dev/null";
int SyncFile(int fd) { return fsync(fd); }
int ReplaceFile(const char* from, const char* to) { return rename(from, to); }
#endif

const char* const kUsage =
    "usage: quorcrypt seal [--set 1|2] [IN [OUT]]\n"
    "       quorcrypt open [--set 1|2] [IN [OUT]]\n"
    "       quorcrypt info\n"
    "%s"
    "%s"
    "\n"
    "  seal   seals IN (default: standard input) into a sealed text written to OUT\n"
    "         (default: standard output)\n"
    "  open   opens the sealed text IN and writes the plaintext to OUT; the sender's identity\n"
    "         token is printed in hex on standard error\n"
    "  info   says whether the card answers and shows the identity token of each key set\n"
    "  --stream  seal or open in pieces, files of any size ('quorcrypt seal --stream --help')\n"
    "  personalize  writes an identity or a derived message key into the card through its\n"
    "         direct port ('quorcrypt personalize --help')\n"
    "\n"
    "  --set 1|2   key set of the card to use (default 1; 2 uses the N_ functions)\n"
    "  -h, --help  this text\n"
    "\n"
    "The card is reached through the port-access device; on Linux its driver service listens\n"
    "on the socket named by KVTDEV_SOCKET (default /run/KvtDev). OUT is written to a\n"
    "temporary file first and renamed, so a failure leaves no partial OUT. The library's own\n"
    "diagnostic lines go to standard error.\n";

void PrintUsage(FILE* to) { std::fprintf(to, kUsage, kStreamUsage, kPersonalizeUsage); }

// The library prints its diagnostic lines on standard output; the tool's output goes to this
// descriptor instead, and standard output is pointed at standard error.
int g_output = -1;

int Fail(const char* what, int32_t code) {
  std::fprintf(stderr, "quorcrypt: %s failed with code %d: %s\n", what, code,
               QuorCodeMeaning(code));
  return 1;
}

bool ReadAll(const char* path, std::vector<uint8_t>* data) {
  int fd = (path == nullptr) ? 0 : open(path, O_RDONLY | kBinary);
  if (fd < 0) {
    std::fprintf(stderr, "quorcrypt: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "quorcrypt: cannot read %s: %s\n", path ? path : "standard input",
                   std::strerror(errno));
      if (path != nullptr) close(fd);
      return false;
    }
    if (got == 0) break;
    data->insert(data->end(), chunk, chunk + got);
  }
  if (path != nullptr) close(fd);
  if (data->size() > 0x7fffffffu) {
    std::fprintf(stderr, "quorcrypt: input longer than 2^31 - 1 bytes\n");
    return false;
  }
  return true;
}

bool WriteFd(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t put = write(fd, data, len);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    len -= static_cast<size_t>(put);
  }
  return true;
}

// Writes OUT through a temporary file in the same directory and renames it into place.
bool WriteOutput(const char* path, const uint8_t* data, size_t len) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    if (!WriteFd(g_output, data, len)) {
      std::fprintf(stderr, "quorcrypt: cannot write standard output: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  }
  std::string temp = std::string(path) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    std::fprintf(stderr, "quorcrypt: cannot create a file beside %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  bool ok = WriteFd(fd, data, len) && SyncFile(fd) == 0;
  int saved = errno;
  ok = (close(fd) == 0) && ok;
  if (ok && ReplaceFile(name.data(), path) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    unlink(name.data());
    std::fprintf(stderr, "quorcrypt: cannot write %s: %s\n", path, std::strerror(saved));
  }
  return ok;
}

struct Card {
  char handle[QUOR_HANDLE_SIZE] = {};
  int set = 1;
  bool open = false;
  ~Card() {
    if (open) (set == 2 ? N_QuorCloseCardV21 : QuorCloseCardV21)(handle);
  }
  int32_t Open(int which) {
    set = which;
    int32_t rc = (set == 2 ? N_QuorOpenCardV21 : QuorOpenCardV21)(handle);
    open = true;  // the handle is written whatever the result, and must be closed
    return rc;
  }
};

int32_t Seal(Card& card, const std::vector<uint8_t>& plain, std::vector<uint8_t>* sealed) {
  sealed->resize(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t sealedLen = 0;
  int32_t rc = (card.set == 2 ? N_QuorEncryptMessageV21 : QuorEncryptMessageV21)(
      card.handle, plain.data(), static_cast<int32_t>(plain.size()),
      reinterpret_cast<char*>(sealed->data()), &sealedLen);
  if (rc == QUOR_OK) sealed->resize(static_cast<size_t>(sealedLen));
  return rc;
}

// The plaintext length is not in the sealed text, so opening grows the capacity until the text
// opens or the largest plaintext that deflate can encode in that many bytes fits. The library's
// diagnostic lines of the attempts before the last are dropped.
int32_t OpenSealed(Card& card, const std::vector<uint8_t>& sealed, std::vector<uint8_t>* plain,
                   uint8_t token[QUOR_TOKEN_SIZE]) {
  const uint64_t text = sealed.size();
  const uint64_t limit64 = text * 3 / 4 * 1032 + 1024;
  const uint64_t ceiling = 0x7fffffffu - 2 * 10240u;
  const uint64_t limit = limit64 < ceiling ? limit64 : ceiling;
  uint64_t capacity = text * 4 < 65536 ? 65536 : text * 4;
  if (capacity > limit) capacity = limit;
  std::fflush(stdout);
  int quiet = open(kNullDevice, O_WRONLY);
  int saved = dup(1);
  int32_t rc = QUOR_ERR_SEALED_TEXT;
  for (;;) {
    bool last = capacity >= limit;
    if (!last && quiet >= 0) dup2(quiet, 1);
    plain->resize(static_cast<size_t>(capacity));
    int32_t plainLen = static_cast<int32_t>(capacity);
    int32_t tokenLen = 0;
    rc = (card.set == 2 ? N_QuorDecryptMessageV21 : QuorDecryptMessageV21)(
        card.handle, reinterpret_cast<const char*>(sealed.data()),
        static_cast<int32_t>(sealed.size()), plain->data(), &plainLen, token, &tokenLen);
    std::fflush(stdout);
    if (saved >= 0) dup2(saved, 1);
    if (rc == QUOR_OK) {
      plain->resize(static_cast<size_t>(plainLen));
      break;
    }
    if (rc != QUOR_ERR_SEALED_TEXT || last) break;
    capacity = capacity * 8 < limit ? capacity * 8 : limit;
  }
  if (quiet >= 0) close(quiet);
  if (saved >= 0) close(saved);
  return rc;
}

bool ParseSet(int argc, char** argv, int* index, int* set, std::vector<const char*>* files) {
  for (; *index < argc; ++*index) {
    const char* arg = argv[*index];
    if (std::strcmp(arg, "--set") == 0) {
      if (*index + 1 >= argc) return false;
      const char* v = argv[++*index];
      if (std::strcmp(v, "1") == 0)
        *set = 1;
      else if (std::strcmp(v, "2") == 0)
        *set = 2;
      else
        return false;
    } else if (std::strncmp(arg, "--set=", 6) == 0) {
      if (std::strcmp(arg + 6, "1") == 0)
        *set = 1;
      else if (std::strcmp(arg + 6, "2") == 0)
        *set = 2;
      else
        return false;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return false;
    } else {
      files->push_back(arg);
    }
  }
  return files->size() <= 2;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  return false;
}

int RunSealOrOpen(bool sealing, int argc, char** argv) {
  int index = 2, set = 1;
  std::vector<const char*> files;
  if (!ParseSet(argc, argv, &index, &set, &files)) {
    PrintUsage(stderr);
    return 2;
  }
  const char* in = files.size() > 0 && std::strcmp(files[0], "-") != 0 ? files[0] : nullptr;
  const char* out = files.size() > 1 ? files[1] : nullptr;
  std::vector<uint8_t> input;
  if (!ReadAll(in, &input)) return 1;

  Card card;
  int32_t rc = card.Open(set);
  if (rc != QUOR_OK) return Fail("opening the card", rc);
  std::vector<uint8_t> result;
  if (sealing) {
    rc = Seal(card, input, &result);
    if (rc != QUOR_OK) return Fail("sealing", rc);
  } else {
    uint8_t token[QUOR_TOKEN_SIZE] = {};
    rc = OpenSealed(card, input, &result, token);
    if (rc != QUOR_OK) return Fail("opening the sealed text", rc);
    std::fprintf(stderr, "sender identity token: %s\n", HexString(token, sizeof token).c_str());
  }
  return WriteOutput(out, result.data(), result.size()) ? 0 : 1;
}

int RunInfo(int argc) {
  if (argc > 2) {
    PrintUsage(stderr);
    return 2;
  }
  int failures = 0;
  for (int set = 1; set <= 2; ++set) {
    Card card;
    int32_t rc = card.Open(set);
    if (rc != QUOR_OK) {
      std::printf("key set %d: the card does not answer: code %d: %s\n", set, rc,
                  QuorCodeMeaning(rc));
      ++failures;
      continue;
    }
    // The identity token travels in every sealed message: seal an empty one and open it.
    std::vector<uint8_t> sealed, plain;
    uint8_t token[QUOR_TOKEN_SIZE] = {};
    rc = Seal(card, plain, &sealed);
    if (rc == QUOR_OK) rc = OpenSealed(card, sealed, &plain, token);
    if (rc != QUOR_OK) {
      std::printf("key set %d: the card answers, but its key set does not work: code %d: %s\n", set,
                  rc, QuorCodeMeaning(rc));
      ++failures;
      continue;
    }
    std::printf("key set %d: the card answers; identity token %s\n", set,
                HexString(token, sizeof token).c_str());
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool streamed = false;
  for (int i = 2; i < argc; ++i) streamed = streamed || std::strcmp(argv[i], "--stream") == 0;
  // Subcommands with help of their own.
  const bool ownHelp = streamed || (argc >= 2 && std::strcmp(argv[1], "personalize") == 0);
  if (argc < 2 || (WantsHelp(argc, argv) && !ownHelp)) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  if (command == "info") return RunInfo(argc);
  if (command != "seal" && command != "open" && command != "personalize") {
    std::fprintf(stderr, "quorcrypt: unknown command '%s'\n\n", argv[1]);
    PrintUsage(stderr);
    return 2;
  }
  std::fflush(stdout);
#ifdef _WIN32
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
#endif
  g_output = dup(1);
  dup2(2, 1);
  int status = command == "personalize" ? RunPersonalize(argc, argv, g_output)
               : streamed               ? RunStream(command == "seal", argc, argv, g_output)
                                        : RunSealOrOpen(command == "seal", argc, argv);
  close(g_output);
  return status;
}
