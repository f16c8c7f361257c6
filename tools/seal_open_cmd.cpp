// `quorcrypt seal` and `quorcrypt open`: one whole message from IN to OUT.
//
// Invariants:
// - Nothing but the tool's result reaches OUT or standard output: the library's diagnostic lines
//   are collected around every library call and shown on standard error with --verbose only.
// - OUT is never left half written and never replaces IN (see OutputFile).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/input_file.h"
#include "tools/library_call.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/sealed_text.h"
#include "tools/senders.h"
#include "tools/terminal_text.h"
#include "tools/whole_message.h"

namespace {

// Kept apart from the two specs because it holds for both commands; RunSealOrOpen prints it after
// the help of either.
const char* const kOutputNote =
    "OUT, when it is a regular file or does not exist, is written to a file that no name shows\n"
    "until it is complete and then takes OUT's place, keeping the old file's mode (a new file is\n"
    "readable by its owner only): a failure, SIGINT, SIGTERM, SIGHUP, even SIGKILL, leaves\n"
    "neither OUT nor a temporary file. (Where the file system has no such files, a temporary\n"
    "file beside OUT is used, which a failure or those signals but SIGKILL remove.) Devices,\n"
    "FIFOs and /dev/fd/N are written through. OUT must not be IN, also through a link.\n";

// The help names --stream but the option table does not: main hands a command line containing it
// to RunStream, which has specs of its own.
const CommandSpec kSealSpec = {
    "seal",
    "quorcrypt seal [--set 1|2] [--wrap N] [-o FILE] [-v] [IN [OUT]]",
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
    "  -o, --output FILE  write the text to FILE, as OUT does (give one of the two)\n"
    "  -v, --verbose  show the library's diagnostic lines on standard error\n"
    "  -h, --help     this text\n"
    "\n",
    {{"set", 0, "1|2"}, {"wrap", 0, "N"}, kOutputOption, {"verbose", 'v', nullptr}},
    2};

// The two sender options are the objects defined in tools/senders.cpp, whose names ReadSenders
// looks for in the parsed values, so the table and the reader cannot drift apart.
const CommandSpec kOpenSpec = {
    "open",
    "quorcrypt open [--set 1|2] [--from TOKEN]... [--from-file FILE] [-o FILE] [--force-tty]\n"
    "                      [-v] [IN [OUT]]",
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
    "  -o, --output FILE  write the plaintext to FILE, as OUT does (give one of the two)\n"
    "  --force-tty    write a plaintext that is not text to a terminal all the same\n"
    "  -v, --verbose  show the library's diagnostic lines on standard error\n"
    "  -h, --help     this text\n"
    "\n"
    "A plaintext that is not text is not written to a terminal (exit status 2), since bytes\n"
    "written to a terminal can drive it; text is valid UTF-8 without control characters other\n"
    "than tab, line feed and carriage return. Give -o FILE, pipe it on, or --force-tty.\n"
    "\n",
    {{"set", 0, "1|2"},
     kFromOption,
     kFromFileOption,
     kOutputOption,
     kForceTtyOption,
     {"verbose", 'v', nullptr}},
    2};

}  // namespace

// Runs in an order that fails early: arguments first, then IN and OUT, then the whole input, and
// only then the card. Both directions leave their bytes in `result` and `resultLen`, and one Write
// and Commit at the end serves them both.
int RunSealOrOpen(bool sealing, int argc, char** argv) {
  const CommandSpec& spec = sealing ? kSealSpec : kOpenSpec;
  ParsedArgs args;
  // A status of 0 or more ends the command here, help included; a negative one means go on.
  // ReadSenders and OutputPath below are tested the same way.
  if (int status = ParseArgs(spec, argc, argv, 2, &args); status >= 0) {
    if (args.help) {
      std::fputs(kOutputNote, stdout);
      std::fputs(kExitStatus, stdout);
    }
    return status;
  }
  int set = KeySet(spec, args);
  if (set < 0) return ExitUsage;
  long wrap = 0;
  if (const char* text = args.Value("wrap"); text != nullptr) {
    // Accepts 0 to 1073741824. Only the seal table has this option, so `wrap` stays 0 when
    // opening.
    if (!ParseCount(text, 0, 1 << 30, &wrap))
      return UsageError(spec,
                        std::string("--wrap wants a line length from 0 up, not '") + text + "'");
  }
  Senders senders;
  // The seal table has neither sender option, so for sealing this leaves the default that accepts
  // everyone.
  if (int status = ReadSenders(spec, args, &senders); status >= 0) return status;
  SetLibraryVerbose(args.Has("verbose"));
  const char* inPath = args.operands.size() > 0 ? args.operands[0] : nullptr;
  const char* outPath = nullptr;
  if (int status = OutputPath(spec, args, &outPath); status >= 0) return status;

  Progress progress;
  progress.Enable(StandardErrorIsTerminal());
  std::string error;
  InputFile in;
  if (!in.Open(inPath, &error)) return Fail(error);
  OutputFile out;
  // OUT is opened before the input is read, so an unusable OUT is reported before any long read or
  // card work; it is given `in` because OUT must not be IN.
  if (!out.Open(outPath, in, &error)) return Fail(error);
  // The prompt has to come before ReadAll, which waits for the typed input.
  if (in.IsTerminal()) {
    std::fprintf(stderr, "quorcrypt: reading the %s from the terminal; end it with Ctrl-D\n",
                 sealing ? "message" : "sealed text");
  }
  std::vector<uint8_t> input;
  // The limit is 2147483647 bytes, the largest value an int32_t holds.
  if (!in.ReadAll(&input, 0x7fffffffu, &progress, &error)) return Fail(error);

  // Opened only now that the input is complete, so the card is not held while someone types or a
  // slow pipe delivers.
  Card card;
  int32_t rc = card.Open(set);
  if (rc != QUOR_OK) return Fail(CardOpenFailure(set, rc));
  std::vector<uint8_t> sealed;
  Opened opened;
  // Points into `sealed` or `opened`, which are declared out here so that the bytes outlive the
  // branch that makes them and are still there for Write.
  const uint8_t* result = nullptr;
  size_t resultLen = 0;
  if (sealing) {
    // Seal is given no progress object, so a line without a count stands while it runs. The shift
    // rounds down: 5767168 bytes, which is 5.5 MiB, shows as 5 MiB.
    progress.Step("sealing " + std::to_string(input.size() >> 20) + " MiB", input.size());
    rc = Seal(card, input, &sealed);
    if (rc != QUOR_OK) {
      // The progress line is cleared before every message below, or the error would start in the
      // middle of it.
      progress.Finish();
      return Fail(std::string("cannot seal ") + in.name() + ": " + QuorCodeMeaning(rc) + " (code " +
                  std::to_string(rc) + ")");
    }
    // A text ends with a line feed, as text files and pipes expect; opening ignores it.
    if (wrap > 0) {
      // WrapLines ends each line with a line feed itself, so only the unwrapped text needs one
      // added.
      sealed = WrapLines(sealed.data(), sealed.size(), static_cast<size_t>(wrap));
    } else {
      sealed.push_back('\n');
    }
    result = sealed.data();
    resultLen = sealed.size();
  } else {
    // The shape is taken before the white space goes, because its offsets count in the text as the
    // user gave it: in "ab", a line feed and "!", the bad byte is at 3, but would be at 2
    // afterwards. A bad shape does not return here; it is passed on to OpenText and OpenFailure.
    TextShape shape = CheckSealedText(input.data(), input.size());
    DropAsciiWhitespace(&input);
    opened = OpenText(card, input, shape, &progress);
    if (opened.kind != Opened::Ok) {
      progress.Finish();
      return Fail(in.name() + " does not open: " + OpenFailure(opened, shape, set));
    }
    // The token comes out of the opened message, so the sender can be judged only after opening;
    // it must still happen before Write, since a refusal promises that nothing was written.
    if (!senders.Accepts(opened.token)) {
      progress.Finish();
      return Fail(in.name() + ": " + senders.Refusal(opened.token));
    }
    // Goes to standard error so that standard output carries the plaintext alone.
    std::fprintf(stderr, "sender identity token: %s\n",
                 HexString(opened.token, sizeof opened.token).c_str());
    result = opened.plain->data();
    resultLen = opened.plainLen;
    // The whole plaintext is in memory, so all of it is checked before the first byte reaches the
    // terminal, where the streamed open checks only the first bytes it writes.
    if (out.IsTerminal() && !args.Has("force-tty") && !IsTerminalText(result, resultLen, false)) {
      progress.Finish();
      std::fprintf(stderr, "quorcrypt: the plaintext is not text, and %s\n", TerminalRefusalHint);
      return ExitUsage;
    }
  }
  // Commit runs only after a complete Write, so a failed write never puts a partial result in
  // OUT's place; whichever fails leaves its reason in `error`.
  bool ok = out.Write(result, resultLen, &progress, &error) && out.Commit(&error);
  if (ok) {
    progress.Complete();
    return ExitOk;
  }
  progress.Finish();
  return Fail(error);
}
