// quorcrypt: seals and opens files with the card, as an application does, through the public
// header and the shared library alone.
//
// Invariants:
// - Nothing but the tool's result reaches OUT or standard output: the library's diagnostic lines
//   are collected around every library call and shown on standard error with --verbose only.
// - OUT is never left half written and never replaces IN (see OutputFile).
// - Exit status 0 success, 1 failure, 2 usage error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hex.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/library_call.h"
#include "tools/sealed_text.h"
#include "tools/senders.h"
#include "tools/tool_io.h"

#ifndef QUOR_VERSION
#define QUOR_VERSION "unknown"
#endif

namespace {

const char* const kMainHelp =
    "usage: quorcrypt COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Seals and opens messages with the encryption card.\n"
    "\n"
    "  seal [--set 1|2] [--wrap N] [IN [OUT]]   seal the bytes of IN into a sealed text\n"
    "  open [--set 1|2] [IN [OUT]]              open a sealed text and recover its plaintext\n"
    "  info                                     does the card answer, and who is it\n"
    "  seal|open --stream [--text] [--set 1|2] [IN [OUT]]\n"
    "                                           the same in pieces, for files of any size\n"
    "  personalize (--identity TEXT | --key-file FILE) [--yes] [--port-base BASE]\n"
    "                                           write an identity text or a derived message\n"
    "                                           key into the card (a dry run without --yes)\n"
    "  cache keep|status|clear                  keep the key cache, so opens need no card read\n"
    "\n"
    "Every command takes -v, --verbose (the library's diagnostic lines on standard error) and\n"
    "-h, --help. 'quorcrypt COMMAND --help' describes a command; 'quorcrypt --version' prints\n"
    "the version. IN and OUT default to standard input and output, also when given as '-'.\n"
    "\n"
    "The card is reached through the port-access driver service, whose socket KVTDEV_SOCKET\n"
    "names (default /run/KvtDev).\n"
    "\n"
    "Exit status: 0 success; 1 failure (card, key set, input or output); 2 usage error.\n";

const char* const kCommands = "the commands are seal, open, info, personalize and cache";

const char* const kExitStatus =
    "\n"
    "Exit status: 0 success; 1 failure (card, key set, input or output); 2 usage error.\n";

const char* const kOutputNote =
    "OUT, when it is a regular file or does not exist, is written to a file that no name shows\n"
    "until it is complete and then takes OUT's place, keeping the old file's mode (a new file is\n"
    "readable by its owner only): a failure, SIGINT, SIGTERM, SIGHUP, even SIGKILL, leaves\n"
    "neither OUT nor a temporary file. (Where the file system has no such files, a temporary\n"
    "file beside OUT is used, which a failure or those signals but SIGKILL remove.) Devices,\n"
    "FIFOs and /dev/fd/N are written through. OUT must not be IN, also through a link.\n";

// Returns the failure status so that a caller can report and leave in one statement, as in return
// Fail(error).
int Fail(const std::string& message) {
  std::fprintf(stderr, "quorcrypt: %s\n", message.c_str());
  return ExitFailure;
}

// Gives the library a buffer of the full sealed capacity and then cuts it to the length reported.
// The message length is cast to int32_t, so the caller must keep it within 0x7fffffff, as the
// ReadAll limit in RunSealOrOpen does.
int32_t Seal(Card& card, const std::vector<uint8_t>& plain, std::vector<uint8_t>* sealed) {
  sealed->resize(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t sealedLen = 0;
  int32_t rc = Library([&] {
    return (card.set == 2 ? N_QuorEncryptMessageV21 : QuorEncryptMessageV21)(
        card.handle, plain.data(), static_cast<int32_t>(plain.size()),
        reinterpret_cast<char*>(sealed->data()), &sealedLen);
  });
  // A failed call leaves the vector empty, so no partly filled buffer can be taken for a sealed
  // text.
  sealed->resize(rc == QUOR_OK ? static_cast<size_t>(sealedLen) : 0);
  return rc;
}

// Outcome of OpenText. The plaintext buffer is set only for Ok; for the other kinds the pointer
// stays null and must not be followed. The meaning of code depends on the kind: for NoMemory it is
// the room wanted in MiB, for Code the library's return code, and for the rest it stays 0.
struct Opened {
  enum Kind { Ok, NotSealedText, NoMessage, TooLarge, NoMemory, Code };
  Kind kind = Ok;
  int32_t code = 0;
  std::unique_ptr<PageBuffer> plain;  // the plaintext is its first `plainLen` bytes
  size_t plainLen = 0;
  uint8_t token[QUOR_TOKEN_SIZE] = {};
};

// Largest capacity handed to the library, the largest count it takes: opening sizes its work
// buffers from the text, not from the capacity.
constexpr uint64_t MaxCapacity = 0x7fffffffu;

// Opens `text` (white space already dropped; `shape` checked on it). The plaintext length is
// not in the text, so the capacity starts at four times the text and grows eight-fold, but only
// while the library has filled the whole plaintext buffer: a text that fails before its
// plaintext fills the buffer (wrong key, damage, a text cut short) fails for good, so a failed
// open costs no more than the text and what it really deciphers to.
Opened OpenText(Card& card, const std::vector<uint8_t>& text, const TextShape& shape,
                Progress* progress) {
  Opened result;
  // Widened to 64 bits so that the products below cannot overflow. A shape that failed before its
  // size was worked out has 0 here, which gives a limit and a capacity of 1024 bytes.
  const uint64_t decoded = shape.decoded;
  // Deflate expands at most 1032-fold; zlib's stream starts 16 bytes into the block.
  uint64_t limit = decoded * 1032 + 1024;
  // The capacity is later passed as an int32_t, so it must not go past this value.
  if (limit > MaxCapacity) limit = MaxCapacity;
  // A small text starts with 64 KiB unless the limit is lower. For 32 decoded bytes the limit is
  // 32 * 1032 + 1024 = 34048, so the first try already has all the room the text could need.
  uint64_t capacity = decoded * 4 < 65536 ? 65536 : decoded * 4;
  if (capacity > limit) capacity = limit;
  for (int attempt = 1;; ++attempt) {
    progress->Step("opening " + std::to_string(text.size() >> 20) + " MiB of sealed text (room " +
                       "for " + std::to_string(capacity >> 20) + " MiB of plaintext)",
                   text.size());
    // Each round makes its own buffer. The one of the round before is destroyed at the end of the
    // loop body, so the small and the large buffer do not exist at the same time.
    auto buffer = std::make_unique<PageBuffer>(static_cast<size_t>(capacity));
    PageBuffer& plain = *buffer;
    if (!plain.ok()) {
      result.kind = Opened::NoMemory;
      // Kept in MiB, because OpenFailure prints this number as the room that was wanted.
      result.code = static_cast<int32_t>(capacity >> 20);
      return result;
    }
    // The capacity is at least 1024 here, so the last byte exists.
    uint8_t* last = plain.data() + capacity - 1;
    int32_t rc = 0;
    int32_t plainLen = 0;
    bool filled = false;
    // The last byte tells whether zlib filled the buffer: it is written only then (and, when
    // the check fails, wiped to zero by the library). A sentinel still in place means the buffer
    // was not filled; a plaintext whose byte there is the sentinel itself is told apart by a
    // second try with the other.
    for (uint8_t sentinel : {uint8_t{0xff}, uint8_t{0x00}}) {
      *last = sentinel;
      // Set again before each call, because the variable goes in as the room available and comes
      // back as the plaintext length.
      plainLen = static_cast<int32_t>(capacity);
      int32_t tokenLen = 0;
      rc = Library([&] {
        return (card.set == 2 ? N_QuorDecryptMessageV21 : QuorDecryptMessageV21)(
            card.handle, reinterpret_cast<const char*>(text.data()),
            static_cast<int32_t>(text.size()), plain.data(), &plainLen, result.token, &tokenLen);
      });
      // Only a sealed text error on a well-shaped text leaves open whether more room would help.
      // Success, another error or a bad shape is settled by the first call, so the second sentinel
      // is not tried.
      if (rc != QUOR_ERR_SEALED_TEXT || shape.kind != TextShape::Ok) break;
      if (*last != sentinel) {
        filled = true;
        break;
      }
    }
    // The library's success counts even before the shape is looked at. Moving the buffer into the
    // result keeps the plaintext alive after this round ends, without copying it.
    if (rc == QUOR_OK) {
      result.plain = std::move(buffer);
      result.plainLen = static_cast<size_t>(plainLen);
      return result;
    }
    // Tested before the shape, so that a card or memory error is reported as such even when the
    // text is malformed too.
    if (rc != QUOR_ERR_SEALED_TEXT) {
      result.kind = rc == QUOR_ERR_ALLOC ? Opened::NoMemory : Opened::Code;
      result.code = rc == QUOR_ERR_ALLOC ? static_cast<int32_t>(capacity >> 20) : rc;
      return result;
    }
    if (shape.kind != TextShape::Ok) {
      result.kind = Opened::NotSealedText;
      return result;
    }
    // Both sentinels survived, so the library stopped before the end of the buffer and a larger
    // one would change nothing.
    if (!filled) {
      result.kind = Opened::NoMessage;
      return result;
    }
    // The buffer was filled at the largest capacity allowed, so there is no larger one to try and
    // the loop ends here.
    if (capacity >= limit) {
      result.kind = Opened::TooLarge;
      return result;
    }
    // For a text that decodes to 1 MiB the tries have 4, 32 and 256 MiB, and then the limit of
    // just over 1032 MiB, because 2048 would pass it. The capacity grows each round until it meets
    // the limit, so the loop ends.
    capacity = capacity * 8 < limit ? capacity * 8 : limit;
  }
}

// Turns the outcome into the words that follow "does not open: ". The shape is read only for
// NotSealedText, and the code is printed as MiB or as a library code according to the kind, so a
// new kind needs its own case here.
std::string OpenFailure(const Opened& opened, const TextShape& shape, int set) {
  switch (opened.kind) {
    case Opened::Ok:
      return "";
    case Opened::NotSealedText:
      return "not a sealed text: " + DescribeShape(shape);
    case Opened::NoMessage:
      return "the text deciphers to no valid message with key set " + std::to_string(set) +
             " of this card: it was sealed with the other key set or by a card of another "
             "group, or it is damaged";
    case Opened::TooLarge:
      return "the plaintext would be larger than " + std::to_string(MaxCapacity >> 20) +
             " MiB, more than one message can hold";
    case Opened::NoMemory:
      return "not enough memory to open the text (wanted room for " + std::to_string(opened.code) +
             " MiB of plaintext)";
    case Opened::Code:
      return std::string("the library refused to open the text: ") + QuorCodeMeaning(opened.code) +
             " (code " + std::to_string(opened.code) + ")";
  }
  // Every kind returns above; this keeps a value outside the enum from running off the end of the
  // function.
  return "";
}

// The help names --stream but the option table does not, because main sends a command line with
// --stream to RunStream before this table is used.
const CommandSpec kSealSpec = {
    "seal",
    "quorcrypt seal [--set 1|2] [--wrap N] [-v] [IN [OUT]]",
    "Seals the bytes of IN (default: standard input) with a key set of the card and writes the\n"
    "sealed text to OUT (default: standard output). Sealing is deterministic: the same bytes\n"
    "sealed with the same key set always give the same text, so two equal texts show that\n"
    "the same message was sent, and nothing in the text shows when it was sealed.\n"
    "The text ends with a line feed (opening ignores it).\n"
    "\n"
    "  --set 1|2      key set of the card (default 1)\n"
    "  --stream       seal in pieces instead ('quorcrypt seal --stream --help')\n"
    "  --wrap N       break the text into lines of N characters, each ended by a line feed\n"
    "                 (0: one line, the default); opening ignores the line breaks\n"
    "  -v, --verbose  show the library's diagnostic lines on standard error\n"
    "  -h, --help     this text\n"
    "\n",
    {{"set", 0, "1|2"}, {"wrap", 0, "N"}, {"verbose", 'v', nullptr}},
    2};

// The two sender options come from the constants that ReadSenders compares names with, so the
// table and the reader cannot drift apart in spelling.
const CommandSpec kOpenSpec = {
    "open",
    "quorcrypt open [--set 1|2] [-v] [IN [OUT]]",
    "Opens the sealed text IN (default: standard input) with a key set of the card and writes\n"
    "the plaintext to OUT (default: standard output). The sender's identity token is printed\n"
    "on standard error as 'sender identity token: HEX'; judging it is yours. White space in\n"
    "the text (line breaks, CR LF, a final newline, indentation) is ignored.\n"
    "A failure says which kind it is: not a sealed text (wrong length or characters); a text\n"
    "that deciphers to no valid message (the other key set, another group's card, or damage);\n"
    "or a plaintext too large to hold.\n"
    "\n"
    "  --set 1|2      key set of the card (default 1)\n"
    "  --from TOKEN   accept only a text whose sender identity token is TOKEN (32 hex digits;\n"
    "                 may be given more than once); another sender fails with 'unexpected\n"
    "                 sender' and nothing is written\n"
    "  --from-file FILE  the same for the tokens in FILE, one a line\n"
    "  --stream       open a streamed message instead ('quorcrypt open --stream --help')\n"
    "  -v, --verbose  show the library's diagnostic lines on standard error\n"
    "  -h, --help     this text\n"
    "\n",
    {{"set", 0, "1|2"}, kFromOption, kFromFileOption, {"verbose", 'v', nullptr}},
    2};

const CommandSpec kInfoSpec = {
    "info",
    "quorcrypt info [-v]",
    "Says on standard output which card the driver answers for, whether the card answers, and\n"
    "the identity token of each of its two key sets (by sealing and opening an empty message).\n"
    "Exits with 1 unless both key sets work.\n"
    "\n"
    "  -v, --verbose  show the library's diagnostic lines on standard error\n"
    "  -h, --help     this text\n",
    {{"verbose", 'v', nullptr}},
    0};

// Runs either command in one order: arguments, senders, IN, OUT, the whole input, the card, the
// work, the output. Every failure up to the final write returns before a byte of the result has
// been handed to OUT, so a new check belongs above that write.
int RunSealOrOpen(bool sealing, int argc, char** argv) {
  const CommandSpec& spec = sealing ? kSealSpec : kOpenSpec;
  ParsedArgs args;
  // Parsing starts at index 2, after the program and the command. A status of 0 or more ends the
  // run with that exit status, help included; a negative one means go on.
  if (int status = ParseArgs(spec, argc, argv, 2, &args); status >= 0) {
    if (args.help) {
      std::fputs(kOutputNote, stdout);
      std::fputs(kExitStatus, stdout);
    }
    return status;
  }
  int set = KeySet(spec, args);
  if (set < 0) return ExitUsage;
  // 0 stands for a single line, both when --wrap is missing and when it is given as 0.
  long wrap = 0;
  if (const char* text = args.Value("wrap"); text != nullptr) {
    if (!ParseCount(text, 0, 1 << 30, &wrap))
      return UsageError(spec,
                        std::string("--wrap wants a line length from 0 up, not '") + text + "'");
  }
  Senders senders;
  // Read before the input and the card are touched, so a mistyped token fails at once and not
  // after a long read.
  if (int status = ReadSenders(spec, args, &senders); status >= 0) return status;
  SetLibraryVerbose(args.Has("verbose"));
  // A null path stands for an operand that was not given.
  const char* inPath = args.operands.size() > 0 ? args.operands[0] : nullptr;
  const char* outPath = args.operands.size() > 1 ? args.operands[1] : nullptr;

  Progress progress;
  // The status line is drawn with control sequences, so it is enabled only for a terminal and
  // stays out of logs and pipes.
  progress.Enable(StandardErrorIsTerminal());
  std::string error;
  InputFile in;
  if (!in.Open(inPath, &error)) return Fail(error);
  OutputFile out;
  // Takes the opened input as well, because OUT must not be the same file as IN. The input
  // therefore has to be opened first.
  if (!out.Open(outPath, in, &error)) return Fail(error);
  if (in.IsTerminal()) {
    std::fprintf(stderr, "quorcrypt: reading the %s from the terminal; end it with Ctrl-D\n",
                 sealing ? "message" : "sealed text");
  }
  std::vector<uint8_t> input;
  // The limit is the largest int32_t, the type in which the library takes lengths; Seal and
  // OpenText cast the size without checking it again.
  if (!in.ReadAll(&input, 0x7fffffffu, &progress, &error)) return Fail(error);

  Card card;
  // Opened only once the whole input is in memory, so typing at a terminal or a slow pipe does not
  // keep the card open.
  int32_t rc = card.Open(set);
  if (rc != QUOR_OK) return Fail(CardOpenFailure(set, rc));
  std::vector<uint8_t> sealed;
  Opened opened;
  // Points into the sealed vector or the opened plaintext. Both are declared outside the branches
  // so that they outlive the write below.
  const uint8_t* result = nullptr;
  size_t resultLen = 0;
  if (sealing) {
    progress.Step("sealing " + std::to_string(input.size() >> 20) + " MiB", input.size());
    rc = Seal(card, input, &sealed);
    if (rc != QUOR_OK) {
      // The status line is erased first, or the error message would be printed onto the end of it.
      progress.Finish();
      return Fail(std::string("cannot seal ") + in.name() + ": " + QuorCodeMeaning(rc) + " (code " +
                  std::to_string(rc) + ")");
    }
    // A text ends with a line feed, as text files and pipes expect; opening ignores it.
    if (wrap > 0) {
      // WrapLines ends the last line with a line feed too, so only the unwrapped branch adds one.
      sealed = WrapLines(sealed.data(), sealed.size(), static_cast<size_t>(wrap));
    } else {
      sealed.push_back('\n');
    }
    result = sealed.data();
    resultLen = sealed.size();
  } else {
    // The shape is checked on the text as it was read, before white space is dropped, so that the
    // offsets in a message match the user's own file. Swapping these two lines would shift them.
    TextShape shape = CheckSealedText(input.data(), input.size());
    DropAsciiWhitespace(&input);
    opened = OpenText(card, input, shape, &progress);
    if (opened.kind != Opened::Ok) {
      progress.Finish();
      return Fail(in.name() + " does not open: " + OpenFailure(opened, shape, set));
    }
    // The token is known only after the text has been opened, so the plaintext is already in
    // memory here. A refusal returns before the write, and OUT gets none of it.
    if (!senders.Accepts(opened.token)) {
      progress.Finish();
      return Fail(in.name() + ": " + senders.Refusal(opened.token));
    }
    // Goes to standard error because standard output may be carrying the plaintext. It is printed
    // before the write, so it appears even when writing fails.
    std::fprintf(stderr, "sender identity token: %s\n",
                 HexString(opened.token, sizeof opened.token).c_str());
    result = opened.plain->data();
    resultLen = opened.plainLen;
  }
  // Commit runs only after a complete write. Whichever of the two fails leaves its reason in the
  // error string for Fail.
  bool ok = out.Write(result, resultLen, &progress, &error) && out.Commit(&error);
  progress.Finish();
  return ok ? ExitOk : Fail(error);
}

// Tests each key set by a round trip: open the card, seal an empty message, open it again and show
// the token found. The findings are this command's result and go to standard output. One key set
// that fails is enough for exit status 1, even when the other works.
int RunInfo(int argc, char** argv) {
  ParsedArgs args;
  if (int status = ParseArgs(kInfoSpec, argc, argv, 2, &args); status >= 0) {
    if (args.help) std::fputs(kExitStatus, stdout);
    return status;
  }
  SetLibraryVerbose(args.Has("verbose"));
  if (std::string backend = DescribeCardBackend(); !backend.empty()) {
    std::printf("card backend: %s\n", backend.c_str());
  }
  int failures = 0;
  for (int set = 1; set <= 2; ++set) {
    Card card;
    int32_t rc = card.Open(set);
    if (rc != QUOR_OK) {
      // For a device error the reason stays empty, because a fuller description follows on
      // standard error. For other codes a known device reason is put before the general meaning of
      // the code.
      const std::string reason = rc == QUOR_ERR_DEVICE ? "" : DeviceFailureReason();
      if (reason.empty()) {
        std::printf("key set %d: the card does not answer: %s (code %d)\n", set,
                    QuorCodeMeaning(rc), rc);
      } else {
        std::printf("key set %d: the card does not answer: %s (code %d: %s)\n", set, reason.c_str(),
                    rc, QuorCodeMeaning(rc));
      }
      if (rc == QUOR_ERR_DEVICE)
        std::fprintf(stderr, "quorcrypt: %s\n", DescribeDeviceFailure().c_str());
      ++failures;
      if (rc == QUOR_ERR_DEVICE) break;  // the other key set is behind the same device
      // Any other code leaves the second key set worth trying, so the loop goes on.
      continue;
    }
    // The identity token travels in every sealed message: seal an empty one and open it.
    std::vector<uint8_t> sealed, none;
    rc = Seal(card, none, &sealed);
    Progress quiet;
    Opened opened;
    if (rc == QUOR_OK) {
      // Seal returns the bare text; the line feed is added only in RunSealOrOpen. So there is no
      // white space to drop before opening.
      TextShape shape = CheckSealedText(sealed.data(), sealed.size());
      opened = OpenText(card, sealed, shape, &quiet);
    }
    if (rc != QUOR_OK || opened.kind != Opened::Ok) {
      // Sealing worked and opening did not. NotSealedText and NoMessage carry no code of their
      // own, so the sealed text error is reported for them.
      if (rc == QUOR_OK) rc = opened.code != 0 ? opened.code : QUOR_ERR_SEALED_TEXT;
      std::printf("key set %d: the card answers, but its key set does not work: %s (code %d)\n",
                  set, QuorCodeMeaning(rc), rc);
      ++failures;
      continue;
    }
    std::printf("key set %d: the card answers; identity token %s\n", set,
                HexString(opened.token, sizeof opened.token).c_str());
  }
  std::fflush(stdout);
  return failures == 0 ? ExitOk : ExitFailure;
}

}  // namespace

// Picks the command. Help and version are answered first, then streamed seals and opens are split
// off, and the rest go to their own functions, whose result is the exit status.
int main(int argc, char** argv) {
  if (argc < 2) {
    // Help that was not asked for goes to standard error with a usage error; help on request goes
    // to standard output with status 0.
    std::fputs(kMainHelp, stderr);
    return ExitUsage;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    if (command == "help" && argc > 2) {
      const std::string topic = argv[2];
      char helpWord[] = "--help";
      // Rewrites "help seal" as "seal --help", so that the command's own parser prints the text.
      // The word is a local array because argv elements are pointers to writable characters, and
      // the closing null matches a real argv, which is why the count passed is 3.
      char* helpArgv[] = {argv[0], argv[2], helpWord, nullptr};
      if (topic == "seal" || topic == "open") return RunSealOrOpen(topic == "seal", 3, helpArgv);
      if (topic == "info") return RunInfo(3, helpArgv);
      if (topic == "personalize") return RunPersonalize(3, helpArgv);
      if (topic == "cache") return RunCache(3, helpArgv);
      std::fprintf(stderr, "quorcrypt: no help on '%s': %s\n", topic.c_str(), kCommands);
      return ExitUsage;
    }
    std::fputs(kMainHelp, stdout);
    return ExitOk;
  }
  if (command == "--version") {
    std::printf("quorcrypt %s\n", QUOR_VERSION);
    return ExitOk;
  }
  bool streamed = false;
  // Looks for the flag at any position after the command. This has to happen before RunSealOrOpen
  // is chosen, as streaming has a separate entry point, which gets the arguments unchanged.
  for (int i = 2; i < argc; ++i) streamed = streamed || std::strcmp(argv[i], "--stream") == 0;
  // For other commands the flag has no effect here and is left to their own parsing.
  if (streamed && (command == "seal" || command == "open")) {
    return RunStream(command == "seal", argc, argv);
  }
  if (command == "personalize") return RunPersonalize(argc, argv);
  if (command == "seal" || command == "open") return RunSealOrOpen(command == "seal", argc, argv);
  if (command == "info") return RunInfo(argc, argv);
  if (command == "cache") return RunCache(argc, argv);
  std::fprintf(stderr, "quorcrypt: unknown command '%s': %s\nTry 'quorcrypt --help'.\n", argv[1],
               kCommands);
  return ExitUsage;
}
