// quorcrypt personalize: writes an identity text or a derived message key into the card's
// memory through its direct port and verifies it by reading it back.
//
// The key texts come from a file, one per line, never from the command line, where every user of
// the machine could read them; they are never printed, and the buffers that held them are wiped.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/direct_port.h"
#include "cardapi/personalize.h"
#include "cardapi/port_base.h"
#include "crypto/wipe.h"
#include "platform/posix/device_wire.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/device_texts.h"
#include "tools/library_call.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

const CommandSpec kSpec = {
    "personalize",
    "quorcrypt personalize (--identity TEXT [--allow-empty] | --key-file FILE) [--yes]\n"
    "                   [--port-base BASE] [-v]",
    "Writes personal data into the card's memory through its direct port and reads it back\n"
    "through the port-access driver to verify it. Without --yes nothing is written: the command\n"
    "says what it would write and what changes for sealing, or why --yes would be refused now\n"
    "(a kept key cache, a card served without its direct port or on another port base).\n"
    "\n"
    "  --identity TEXT   an identity text of up to 16 characters, written at card memory 0 to\n"
    "                    127 (zeros after the text), over key set 1's signed token: afterwards\n"
    "                    every seal with key set 1 fails with code 17 until the card is issued\n"
    "                    again. An empty text is refused unless --allow-empty is given\n"
    "  --allow-empty     accept an empty identity text (16 zero bytes)\n"
    "  --key-file FILE   a file of exactly two lines, one text each (LF or CR LF), together at\n"
    "                    most 256 characters, readable by its owner only; the MD5 of the two\n"
    "                    (zero-filled to 256 bytes) is written at card memory 128 to 143, over\n"
    "                    key set 1's message key: afterwards key set 1 seals and opens with the\n"
    "                    new key, and what was sealed with the old one no longer opens with it.\n"
    "                    The texts are never shown\n"
    "  --yes             do it\n"
    "  --port-base BASE  the card's port, one of PORT_BASES (default DEFAULT_BASE)\n"
    "  -v, --verbose     show the library's diagnostic lines on standard error\n"
    "  -h, --help        this text\n"
    "\n"
    "Both may be given; the identity is written first. A key cache filled before this still\n"
    "holds the old key set 1 until every process that uses it has ended; while the key cache\n"
    "is kept ('quorcrypt cache keep'), personalize refuses to write.\n"
    "\n"
    "Exit status: 0 success (a dry run whose --yes would write included); 1 failure (card, key\n"
    "file, or a dry run whose --yes would be refused); 2 usage error.\n",
    {{"identity", 0, "TEXT"},
     {"allow-empty", 0, nullptr},
     {"key-file", 0, "FILE"},
     {"yes", 0, nullptr},
     {"port-base", 0, "BASE"},
     {"verbose", 'v', nullptr}},
    0};

std::string HexBase(uint16_t base) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", base);
  return text;
}

// Returns ExitFailure so that a caller can report and leave in one statement; ReadKeyFile drops
// that value with a comma and gives false.
int Say(const std::string& text) {
  std::fprintf(stderr, "quorcrypt personalize: %s\n", text.c_str());
  return ExitFailure;
}

// Holds text that may be secret; wiped when it goes.
struct SecretText {
  std::string text;
  // Wipes size() bytes, so a holder must not be shrunk below the text it has held, nor grown once
  // filled, which could leave a copy in freed memory.
  ~SecretText() {
    if (!text.empty()) SecureWipe(&text[0], text.size());
  }
};

// The two texts of a key file: exactly two lines, each ended by "\n" or "\r\n" (the second may
// lack its line end). The file must be its owner's alone, like a key group. False after saying
// why, never quoting the file.
bool ReadKeyFile(const char* path, SecretText* first, SecretText* second) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Say(std::string("cannot open ") + path + ": " + std::strerror(errno)), false;
  struct stat st;
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below even if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Say(std::string(path) + " is not a regular file"), false;
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and
  // 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Say(std::string(path) +
               ": others may read it and it holds the key texts; chmod 600 it if no one else "
               "has"),
           false;
  }
  // Two texts of 256 characters at most and their line ends: anything longer is not a key file.
  constexpr size_t kMost = 2 * KeyInputSize + 4;
  SecretText all;
  // One byte more than allowed, so that a file that is too long shows itself: with 256 for
  // KeyInputSize, 516 bytes pass, while a 517th fills the buffer, ends the loop and gets the file
  // refused.
  all.text.resize(kMost + 1);
  size_t have = 0;
  for (;;) {
    // A read may return less than asked, so reading goes on at `have` until the end of the file or
    // a full buffer. The length asked for is thus never 0, and a result of 0 means the end.
    ssize_t got = ::read(fd, &all.text[have], all.text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int code = errno;
      ::close(fd);
      return Say(std::string("cannot read ") + path + ": " + std::strerror(code)), false;
    }
    if (got == 0 || (have += static_cast<size_t>(got)) == all.text.size()) break;
  }
  ::close(fd);
  if (have > kMost) return Say(std::string(path) + " is longer than two texts of a key"), false;
  // Cuts off the unused zero filling; those bytes never held file text, so the wipe still covers
  // all that was read.
  all.text.resize(have);
  SecretText* lines[2] = {first, second};
  size_t at = 0;
  int count = 0;
  // For "ab\r\ncd" the first line ends at 3, stops at 2 and gives ab; the next starts at 4, finds
  // no line end and gives cd up to 6. A line end at the very end of the file starts no further
  // line, but an empty line before another line end counts.
  while (at < have) {
    size_t end = all.text.find('\n', at);
    size_t next = end == std::string::npos ? have : end + 1;
    if (end == std::string::npos) end = have;
    // Removes one carriage return at most; `end > at` keeps an empty line from looking at the byte
    // before its start.
    size_t stop = end > at && all.text[end - 1] == '\r' ? end - 1 : end;
    if (count < 2) lines[count]->text.assign(all.text, at, stop - at);
    ++count;
    at = next;
  }
  if (count != 2) {
    return Say(std::string(path) + " has " + std::to_string(count) + " line" +
               (count == 1 ? "" : "s") + "; a key file has exactly two, one text each"),
           false;
  }
  // The texts are handed on with c_str(), where a zero byte would end them early and the key would
  // come from less than the file holds.
  if (first->text.find('\0') != std::string::npos || second->text.find('\0') != std::string::npos)
    return Say(std::string(path) + " holds a zero byte"), false;
  // The limit is on the sum: with 256, texts of 200 and 56 characters pass, 200 and 57 do not, and
  // either text may be empty.
  if (first->text.size() + second->text.size() > static_cast<size_t>(KeyInputSize)) {
    return Say(std::string(path) + ": the two texts have " +
               std::to_string(first->text.size() + second->text.size()) +
               " characters together, at most " + std::to_string(KeyInputSize)),
           false;
  }
  return true;
}

// Every open would go on loading the old key sets from a kept cache after the card changed.
const char kKeptCacheRefusal[] =
    "a kept key cache holds the card's key sets and every open would go on loading the old "
    "ones; stop its keeper ('quorcrypt cache keep') or run 'quorcrypt cache clear'";

// Why --yes would be refused or fail now, before it writes anything: a kept key cache, or a
// driver service that has no direct port at `base` (as it reports itself).
std::vector<std::string> RefusalsOfYes(uint16_t base) {
  std::vector<std::string> refusals;
  if (KeyCacheIsKept()) refusals.push_back(kKeptCacheRefusal);
  KvtBackendReport report;
  if (!KvtDevQueryBackend(&report)) {
    refusals.push_back("the card cannot be reached: " + DeviceFailureReasonAndRemedy());
  } else if (!report.directPort) {
    refusals.push_back(
        "the card is served without its direct port, which personalization writes through; "
        "serve it with one (kvtcard serve --port-base " +
        HexBase(base) + ", or kvtdevd --port-base " + HexBase(base) + ")");
  } else if (report.portBase != base) {
    refusals.push_back("the card's direct port is at " + HexBase(report.portBase) + ", not " +
                       HexBase(base) + ": give --port-base " + HexBase(report.portBase));
  }
  return refusals;
}

int Fail(const char* what, int32_t code) {
  const std::string reason = ::DeviceFailureReason();
  return Say(std::string(what) + " failed with code " + std::to_string(code) + ": " +
             ToolCodeMeaning(code) + (reason.empty() ? "" : "; " + reason));
}

}  // namespace

int RunPersonalize(int argc, char** argv) {
  std::string help = kSpec.help;
  for (const auto& [mark, text] :
       {std::pair<std::string, std::string>{"PORT_BASES", cardapi::PortBasesCommas.text},
        {"DEFAULT_BASE", HexBase(DefaultPortBase())}}) {
    help.replace(help.find(mark), mark.size(), text);
  }
  CommandSpec spec = kSpec;
  spec.help = help.c_str();
  ParsedArgs args;
  if (int status = ParseArgs(spec, argc, argv, 2, &args); status >= 0) return status;
  const char* identity = args.Value("identity");
  const char* keyFile = args.Value("key-file");
  const bool yes = args.Has("yes");
  SetLibraryVerbose(args.Has("verbose"));
  if (identity == nullptr && keyFile == nullptr)
    return UsageError(spec, "say what to write: --identity or --key-file");
  uint16_t base = DefaultPortBase();
  if (const char* text = args.Value("port-base");
      text != nullptr && !cardapi::ParsePortBase(text, &base)) {
    return UsageError(spec, std::string("--port-base wants one of ") + cardapi::PortBasesAnd.text +
                                ", not '" + text + "'");
  }
  if (identity != nullptr) {
    const size_t length = std::strlen(identity);
    if (length > static_cast<size_t>(IdentityTextMax)) {
      return UsageError(spec, "the identity text has " + std::to_string(length) +
                                  " characters, at most " + std::to_string(IdentityTextMax));
    }
    if (length == 0 && !args.Has("allow-empty")) {
      return UsageError(spec,
                        "the identity text is empty; give --allow-empty if 16 zero bytes are "
                        "really meant");
    }
  } else if (args.Has("allow-empty")) {
    return UsageError(spec, "--allow-empty goes with --identity");
  }
  SecretText first, second;
  if (keyFile != nullptr && !ReadKeyFile(keyFile, &first, &second)) return ExitFailure;
  if (!yes) {
    const std::vector<std::string> refusals = RefusalsOfYes(base);
    if (refusals.empty()) {
      std::printf("Dry run: nothing written. With --yes this writes through port %s:\n",
                  HexBase(base).c_str());
    } else {
      std::printf("Dry run: nothing written. With --yes this would be refused now:\n");
      for (const std::string& refusal : refusals) std::printf("- %s.\n", refusal.c_str());
      std::printf("Once that is mended, --yes writes through port %s:\n", HexBase(base).c_str());
    }
    if (identity != nullptr) {
      const size_t length = std::strlen(identity);
      std::printf(
          "- card memory 0 to 127, key set 1's signed token: the identity text \"%s\" (%zu "
          "characters), then %zu zero bytes; then reads 0 to 15 back to verify.\n"
          "  Afterwards every seal with key set 1 fails with code 17 until the card is issued\n"
          "  again (%s). Key set 2 stays as it is.\n",
          identity, length, static_cast<size_t>(IdentityWriteSize) - length,
          ToolCodeMeaning(QUOR_ERR_TOKEN));
    }
    if (keyFile != nullptr) {
      std::printf(
          "- card memory 128 to 143, key set 1's message key: the MD5 of the two texts of %s\n"
          "  (%zu and %zu characters, zero-filled to %d bytes); then reads them back to verify.\n"
          "  Afterwards key set 1 seals and opens with the new key: texts and streams sealed\n"
          "  with key set 1 before no longer open with it, and only cards holding the same key\n"
          "  open what it seals. Key set 2 stays as it is.\n",
          keyFile, first.text.size(), second.text.size(), KeyInputSize);
    }
    return refusals.empty() ? ExitOk : ExitFailure;
  }

  if (KeyCacheIsKept()) {
    std::fprintf(stderr, "quorcrypt personalize: refused, nothing written: %s, then try again\n",
                 kKeptCacheRefusal);
    return ExitFailure;
  }

  char handle[QUOR_HANDLE_SIZE] = {};
  struct Closer {
    char* handle;
    ~Closer() {
      Library([&] { return QuorCloseCardV21(handle); });
    }
  } closer{handle};
  int32_t rc = Library([&] { return OpenCardWithoutFill(handle); });
  if (rc != 0) {
    if (rc == QUOR_ERR_DEVICE)
      return Say("cannot open the card: " + DeviceFailureReasonAndRemedy());
    return Fail("opening the card", rc);
  }
  rc = Library([&] { return SetCardPortBase(handle, base); });
  if (rc != 0) return Fail("setting the card's port base", rc);
  if (identity != nullptr) {
    rc = Library([&] { return WriteCardIdentity(handle, identity); });
    if (rc != 0) return Fail("writing the identity", rc);
    std::printf(
        "wrote the identity text (%zu characters, zeros after it) at card memory 0 to 127 "
        "through port %s; read back and verified\n",
        std::strlen(identity), HexBase(base).c_str());
  }
  if (keyFile != nullptr) {
    rc = Library(
        [&] { return WriteCardDerivedKey(handle, first.text.c_str(), second.text.c_str()); });
    if (rc != 0) return Fail("writing the derived key", rc);
    std::printf(
        "wrote the message key derived from the two texts of %s at card memory 128 to 143 "
        "through port %s; read back and verified\n",
        keyFile, HexBase(base).c_str());
  }
  return ExitOk;
}
