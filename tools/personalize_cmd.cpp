// quorcrypt personalize: writes an identity text or a derived message key into the card's
// memory through its direct port and verifies it by reading it back.
//
// The key texts come from a file, one per line, never from the command line, where every user of
// the machine could read them; they are never printed, and the buffers that held them are wiped.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/direct_port.h"
#include "cardapi/personalize.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/commands.h"

const char* const kPersonalizeUsage =
    "       quorcrypt personalize (--identity TEXT | --key-file FILE) --yes [--port-base BASE]\n";

namespace {

const char kHelp[] =
    "usage: quorcrypt personalize --identity TEXT --yes [--port-base BASE]\n"
    "       quorcrypt personalize --key-file FILE --yes [--port-base BASE]\n"
    "\n"
    "Writes personal data into the card's memory through its direct port and reads it back\n"
    "through the port-access driver to verify it.\n"
    "\n"
    "  --identity TEXT   an identity text of up to 16 characters; it is written at card memory\n"
    "                    0 to 127 (zeros after the text), over key set 1's signed token, so key\n"
    "                    set 1 no longer yields its identity token\n"
    "  --key-file FILE   a file of two texts, one per line, together at most 256 characters;\n"
    "                    the MD5 of the two (zero-filled to 256 bytes) is written at card\n"
    "                    memory 128 to 143, over key set 1's message key, so messages sealed\n"
    "                    with the old key no longer open with key set 1. The texts are never\n"
    "                    shown\n"
    "  --yes             do it: without it nothing is written and the command says what would\n"
    "                    be overwritten\n"
    "  --port-base BASE  the card's port, one of 0x260, 0x340, 0x360, 0x240 (default 0x240)\n"
    "  -h, --help        this text\n"
    "\n"
    "Both may be given; the identity is written first. A key cache filled before this still\n"
    "holds the old key set 1 until every process that uses it has ended; while the key cache\n"
    "is kept ('quorcrypt cache keep'), personalize refuses to run.\n";

// Holds text that may be secret; wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() {
    if (!text.empty()) SecureWipe(&text[0], text.size());
  }
};

// The two texts of a key file: its first two lines, without their line ends ("\n" or "\r\n").
// Anything after the second line must be empty. False after saying why (never quoting the file).
bool ReadKeyFile(const char* path, SecretText* first, SecretText* second) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "quorcrypt personalize: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  // Two texts of 256 characters at most and their line ends: anything longer is not a key file.
  constexpr size_t kMost = 2 * KeyInputSize + 8;
  SecretText all;
  all.text.resize(kMost + 1);
  size_t have = 0;
  for (;;) {
    ssize_t got = ::read(fd, &all.text[have], all.text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "quorcrypt personalize: cannot read %s: %s\n", path,
                   std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (got == 0 || (have += static_cast<size_t>(got)) == all.text.size()) break;
  }
  ::close(fd);
  if (have > kMost) {
    std::fprintf(stderr, "quorcrypt personalize: %s is longer than two texts of a key\n", path);
    return false;
  }
  SecretText* lines[2] = {first, second};
  size_t at = 0;
  for (SecretText* line : lines) {
    size_t end = at;
    while (end < have && all.text[end] != '\n') ++end;
    size_t stop = end > at && all.text[end - 1] == '\r' ? end - 1 : end;
    line->text.assign(all.text, at, stop - at);
    at = end < have ? end + 1 : end;
  }
  for (size_t i = at; i < have; ++i) {
    if (all.text[i] != '\n' && all.text[i] != '\r') {
      std::fprintf(stderr, "quorcrypt personalize: %s has more than two lines\n", path);
      return false;
    }
  }
  if (first->text.find('\0') != std::string::npos || second->text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "quorcrypt personalize: %s holds a zero byte\n", path);
    return false;
  }
  return true;
}

int Fail(const char* what, int32_t code) {
  std::fprintf(stderr, "quorcrypt personalize: %s failed with code %d: %s\n", what, code,
               ToolCodeMeaning(code));
  return 1;
}

}  // namespace

int RunPersonalize(int argc, char** argv, int output) {
  const char* identity = nullptr;
  const char* keyFile = nullptr;
  const char* baseText = nullptr;
  bool yes = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      dprintf(output, "%s", kHelp);
      return 0;
    } else if (arg == "--yes") {
      yes = true;
    } else if ((arg == "--identity" || arg == "--key-file" || arg == "--port-base") && hasValue) {
      const char* value = argv[++i];
      (arg == "--identity" ? identity : arg == "--key-file" ? keyFile : baseText) = value;
    } else {
      std::fprintf(stderr, "quorcrypt personalize: unknown or incomplete argument '%s'\n\n%s",
                   argv[i], kHelp);
      return 2;
    }
  }
  if (identity == nullptr && keyFile == nullptr) {
    std::fprintf(stderr, "quorcrypt personalize: say what to write: --identity or --key-file\n\n%s",
                 kHelp);
    return 2;
  }
  uint16_t base = DefaultPortBase();
  if (baseText != nullptr) {
    char* end = nullptr;
    unsigned long value = std::strtoul(baseText, &end, 0);
    if (end == baseText || *end != '\0' || value > 0xFFFF ||
        IsKnownPortBase(static_cast<uint16_t>(value)) != 1) {
      std::fprintf(stderr,
                   "quorcrypt personalize: --port-base wants one of 0x260, 0x340, 0x360 and "
                   "0x240, not '%s'\n",
                   baseText);
      return 2;
    }
    base = static_cast<uint16_t>(value);
  }
  if (identity != nullptr && std::strlen(identity) > static_cast<size_t>(IdentityTextMax)) {
    std::fprintf(stderr,
                 "quorcrypt personalize: the identity text has %zu characters, at most %d\n",
                 std::strlen(identity), IdentityTextMax);
    return 2;
  }
  SecretText first, second;
  if (keyFile != nullptr && !ReadKeyFile(keyFile, &first, &second)) return 1;
  if (!yes) {
    std::fputs("quorcrypt personalize: nothing written. This would overwrite on the card:\n",
               stderr);
    if (identity != nullptr) {
      std::fputs(
          "  card memory 0 to 127, key set 1's signed token, with the identity text:\n"
          "  key set 1 would no longer yield its identity token\n",
          stderr);
    }
    if (keyFile != nullptr) {
      std::fputs(
          "  card memory 128 to 143, key set 1's message key, with the key derived from\n"
          "  the two texts: messages sealed with the old key would no longer open\n",
          stderr);
    }
    std::fputs("Run it again with --yes to write.\n", stderr);
    return 2;
  }

  // Every open would go on loading the old key sets from a kept cache after the card changed.
  if (KeyCacheIsKept()) {
    std::fputs(
        "quorcrypt personalize: refused, nothing written: a kept key cache holds the card's key "
        "sets and every open would go on loading the old ones; stop its keeper ('quorcrypt "
        "cache keep') or run 'quorcrypt cache clear', then try again\n",
        stderr);
    return 1;
  }

  char handle[QUOR_HANDLE_SIZE] = {};
  struct Closer {
    char* handle;
    ~Closer() { QuorCloseCardV21(handle); }
  } closer{handle};
  int32_t rc = OpenCardWithoutFill(handle);
  if (rc != 0) return Fail("opening the card", rc);
  rc = SetCardPortBase(handle, base);
  if (rc != 0) return Fail("setting the card's port base", rc);
  if (identity != nullptr) {
    rc = WriteCardIdentity(handle, identity);
    if (rc != 0) return Fail("writing the identity", rc);
    dprintf(output,
            "wrote the identity text (%zu characters, zeros after it) at card memory 0 to 127 "
            "through port 0x%x; read back and verified\n",
            std::strlen(identity), base);
  }
  if (keyFile != nullptr) {
    rc = WriteCardDerivedKey(handle, first.text.c_str(), second.text.c_str());
    if (rc != 0) return Fail("writing the derived key", rc);
    dprintf(output,
            "wrote the message key derived from the two texts of %s at card memory 128 to "
            "143 through port 0x%x; read back and verified\n",
            keyFile, base);
  }
  return 0;
}
