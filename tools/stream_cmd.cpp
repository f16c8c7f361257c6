// quorcrypt seal --stream / open --stream: files of any size in pieces, in constant memory.
//
// Sealing reads the input 32768 bytes at a time, the largest sealing piece. The raw form writes
// the enciphered blocks of each call one after another, which is exactly the stream of the whole
// message whatever the cut; the text form writes one line per call, the Base64 text of its blocks
// (an empty line where a call produced none). Opening reads the raw stream 65536 bytes at a time
// (a whole number of blocks), or the text one line at a time, looking one piece ahead so that the
// final piece goes to the last-piece call.
//
// OUT is the tool's OutputFile: a regular file is written to a file that no name shows and
// takes OUT's place only once everything has been written and synced; a failure, an
// interrupting signal or a killed process leaves no OUT (and no partial plaintext).
// Standard output, devices and FIFOs get the pieces as they come.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/card_codes.h"
#include "cardapi/stream.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/input_file.h"
#include "tools/library_call.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/senders.h"
#include "tools/terminal_text.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

constexpr int32_t kSealRead = StreamSealPieceMax;
constexpr int32_t kOpenRead = StreamOpenRawMax;
// Room for the longest text piece, its line end and one character more to see it is too long.
constexpr size_t kLineRoom = static_cast<size_t>(StreamOpenTextMax) + 2;

// The stream's input, output and progress, each failure said on standard error.
class StreamIo {
 public:
  StreamIo(InputFile* in, OutputFile* out, const char* verb, int set)
      : in_(in), out_(out), verb_(verb), set_(set) {
    progress_.Enable(StandardErrorIsTerminal());
  }
  const std::string& inputName() const { return in_->name(); }
  int set() const { return set_; }
  ~StreamIo() { progress_.Finish(); }

  // Reads until `len` bytes or the end; the count, or -1 after saying why.
  int64_t ReadFull(void* data, size_t len) {
    size_t got = 0;
    std::string error;
    if (in_->ReadUpTo(static_cast<uint8_t*>(data), len, &got, &error)) {
      return static_cast<int64_t>(got);
    }
    Say(error);
    return -1;
  }
  // Refuses, on the first bytes written, a plaintext that is not text going to a terminal.
  void GuardTerminal(bool on) { guard_ = on; }
  // The exit status after a failed Write: 2 for the terminal's refusal, 1 otherwise.
  int WriteStatus() const { return refused_ ? ExitUsage : ExitFailure; }
  bool Write(const void* data, size_t len) {
    if (guard_ && len > 0) {
      guard_ = false;
      if (!IsTerminalText(static_cast<const uint8_t*>(data), len, true)) {
        refused_ = true;
        Break();
        std::fprintf(stderr, "quorcrypt: the plaintext is not text, and %s\n", TerminalRefusalHint);
        return false;
      }
    }
    std::string error;
    if (out_->Write(static_cast<const uint8_t*>(data), len, nullptr, &error)) return true;
    Say(error);
    return false;
  }
  bool Commit() {
    std::string error;
    if (out_->Commit(&error)) return true;
    Say(error);
    return false;
  }
  void Add(size_t n) {
    done_ += n;
    progress_.Bytes(verb_, done_, in_->size());
  }
  // The whole input is done: the final line of a long run.
  void Done() { progress_.Complete(); }
  // Ends the progress line, so a message starts on a line of its own.
  void Break() { progress_.Finish(); }

 private:
  void Say(const std::string& error) {
    Break();
    std::fprintf(stderr, "quorcrypt: %s\n", error.c_str());
  }

  InputFile* in_;
  OutputFile* out_;
  const char* verb_;
  int set_;
  Progress progress_;
  uint64_t done_ = 0;
  bool guard_ = false;
  bool refused_ = false;
};

// Lines of at most StreamOpenTextMax characters, without their line end ("\n" or "\r\n") and
// trailing blanks. A final line end does not start another line.
class LineReader {
 public:
  explicit LineReader(StreamIo* input) : input_(input), buffer_(65536) {}

  enum Result { Line, End, TooLong, Failed };

  Result Next(std::vector<char>* line, size_t* len) {
    *len = 0;
    bool any = false;
    for (;;) {
      if (at_ == have_) {
        int64_t got = input_->ReadFull(buffer_.data(), buffer_.size());
        if (got < 0) return Failed;
        if (got == 0) {
          if (!any) return End;
          break;
        }
        have_ = static_cast<size_t>(got);
        at_ = 0;
      }
      any = true;
      char c = buffer_[at_++];
      if (c == '\n') break;
      if (*len >= line->size()) return TooLong;
      (*line)[(*len)++] = c;
    }
    ++number_;
    while (*len > 0 &&
           ((*line)[*len - 1] == '\r' || (*line)[*len - 1] == ' ' || (*line)[*len - 1] == '\t')) {
      --*len;
    }
    if (*len > static_cast<size_t>(StreamOpenTextMax)) return TooLong;
    return Line;
  }
  long Number() const { return number_ + 1; }

 private:
  StreamIo* input_;
  std::vector<char> buffer_;
  size_t have_ = 0, at_ = 0;
  long number_ = 0;
};

int Fail(StreamIo* io, const std::string& message) {
  io->Break();
  return ::Fail(message);
}

int SealFailure(StreamIo* io, int32_t code) {
  return Fail(io, "cannot seal " + io->inputName() + ": " + ToolCodeMeaning(code) + " (code " +
                      std::to_string(code) + ")");
}

// A refused opening call, in the words of the whole-message open: not a stream at all, or one
// that deciphers to no valid message with this key set. `line` is the text form's line, or 0.
int OpenFailure(StreamIo* io, bool text, int32_t code, long line) {
  const std::string at = line > 0 ? " at line " + std::to_string(line) : "";
  const std::string codeText = " (code " + std::to_string(code) + at + ")";
  const std::string form = text ? "not a streamed text: " : "not a raw stream: ";
  std::string kind;
  switch (code) {
    case QuorErrSealedText:
      kind = form + "the line is not Base64";
      break;
    case QuorErrCipherLength:
      kind = form + (text ? "a line does not decode to whole 8-byte blocks, or the first one to "
                            "the 16 bytes of a sender token"
                          : "it is not a whole number of 8-byte blocks, or shorter than the 16 "
                            "bytes of a sender token");
      break;
    case QuorErrNoEndMarker:
      kind = "the stream deciphers to no valid message with key set " + std::to_string(io->set()) +
             " of this card: it was sealed with the other key set or by a card of another group, "
             "or it is damaged or cut short";
      break;
    default:
      kind = std::string("the library refused to open the stream: ") + ToolCodeMeaning(code);
  }
  return Fail(io, io->inputName() + " does not open: " + kind + codeText);
}

// Plaintext passes through these buffers; they are wiped before they are released.
struct SecretBuffer {
  explicit SecretBuffer(size_t n) : bytes(n) {}
  ~SecretBuffer() { SecureWipe(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

// The help of each form: its options only, between a shared head and tail.
#define QUOR_STREAM_HELP_HEAD                                                                 \
  "Seals or opens IN (default: standard input) in pieces, in constant memory, whatever its\n" \
  "size, and writes OUT (default: standard output). The streamed format is not the sealed\n"  \
  "text of 'quorcrypt seal': it is not compressed, and each format opens with its own "       \
  "command.\n"                                                                                \
  "\n"                                                                                        \
  "  --stream       work in pieces (required for this form)\n"
#define QUOR_STREAM_HELP_OPTIONS_END                                         \
  "  -v, --verbose  show the library's diagnostic lines on standard error\n" \
  "  -h, --help     this text\n"
#define QUOR_STREAM_HELP_TAIL                                                                   \
  "\n"                                                                                          \
  "OUT is written as by 'quorcrypt seal': a regular file appears only when the whole input\n"   \
  "has been sealed or opened, so a failed or interrupted run leaves none; devices, FIFOs and\n" \
  "/dev/fd/N get the pieces as they come. Progress is shown on standard error when it is a\n"   \
  "terminal.\n"                                                                                 \
  "\n"                                                                                          \
  "Exit status: 0 success; 1 failure (card, key set, input or output); 2 usage error.\n"

const char kStreamSealHelp[] = QUOR_STREAM_HELP_HEAD
    "  --text         write one line of Base64 text per piece instead of the raw enciphered\n"
    "                 stream\n"
    "  --set 1|2      key set of the card to use (default 1)\n"
    "  -o, --output FILE  write the stream to FILE, as OUT does (give one of the two)\n"
    "  --force-tty    write the raw stream to a terminal all the "
    "same\n" QUOR_STREAM_HELP_OPTIONS_END
    "\n"
    "The raw stream is not written to a terminal (exit status 2), since bytes written to a\n"
    "terminal can drive it: give -o FILE, pipe it on, use --text, or "
    "--force-tty.\n" QUOR_STREAM_HELP_TAIL;

const char kStreamOpenHelp[] = QUOR_STREAM_HELP_HEAD
    "  --text         read lines of Base64 text, one per piece, as 'seal --stream --text'\n"
    "                 writes them (the raw stream is the default)\n"
    "  --set 1|2      key set of the card to use (default 1)\n"
    "  --from TOKEN   accept only a stream whose sender identity token is TOKEN, as\n"
    "                 'quorcrypt open' does (may be given more than once); another sender\n"
    "                 fails before any plaintext is written\n"
    "  --from-file FILE  the same for the tokens in FILE, one a line\n"
    "  -o, --output FILE  write the plaintext to FILE, as OUT does (give one of the two)\n"
    "  --force-tty    write a plaintext that is not text to a terminal all the "
    "same\n" QUOR_STREAM_HELP_OPTIONS_END
    "\n"
    "A plaintext whose first piece is not text is not written to a terminal (exit status 2),\n"
    "since bytes written to a terminal can drive it; text is valid UTF-8 without control\n"
    "characters other than tab, line feed and carriage return. Give -o FILE, pipe it on, or\n"
    "--force-tty.\n"
    "\n"
    "The sender's identity token is printed in hex on standard error.\n" QUOR_STREAM_HELP_TAIL;

const CommandSpec kStreamSealSpec = {
    "seal",
    "quorcrypt seal --stream [--text] [--set 1|2] [-o FILE] [--force-tty] [-v] [IN [OUT]]",
    kStreamSealHelp,
    {{"stream", 0, nullptr},
     {"text", 0, nullptr},
     {"set", 0, "1|2"},
     kOutputOption,
     kForceTtyOption,
     {"verbose", 'v', nullptr}},
    2};
const CommandSpec kStreamOpenSpec = {
    "open",
    "quorcrypt open --stream [--text] [--set 1|2] [--from TOKEN]... [--from-file FILE]\n"
    "                        [-o FILE] [--force-tty] [-v] [IN [OUT]]",
    kStreamOpenHelp,
    {{"stream", 0, nullptr},
     {"text", 0, nullptr},
     {"set", 0, "1|2"},
     kFromOption,
     kFromFileOption,
     kOutputOption,
     kForceTtyOption,
     {"verbose", 'v', nullptr}},
    2};

int SealStream(const char* handle, bool text, StreamIo* io) {
  SecretBuffer piece(kSealRead);
  std::vector<char> sealed(static_cast<size_t>(StreamSealTextMax) + 1);
  for (int call = 0;; ++call) {
    const int64_t got = io->ReadFull(piece.data(), kSealRead);
    if (got < 0) return ExitFailure;
    const bool last = call > 0 && got < kSealRead;
    const int32_t n = static_cast<int32_t>(got);
    int32_t len = 0;
    int32_t rc;
    uint8_t* raw = reinterpret_cast<uint8_t*>(sealed.data());
    if (call == 0) {
      rc = Library([&] {
        return text ? SealFirstPiece(handle, piece.data(), n, sealed.data(), &len)
                    : SealFirstPieceRaw(handle, piece.data(), n, raw, &len);
      });
    } else if (!last) {
      rc = Library([&] {
        return text ? SealNextPiece(handle, piece.data(), n, sealed.data(), &len)
                    : SealNextPieceRaw(handle, piece.data(), n, raw, &len);
      });
    } else {
      rc = Library([&] {
        return text ? SealLastPiece(handle, piece.data(), n, sealed.data(), &len)
                    : SealLastPieceRaw(handle, piece.data(), n, raw, &len);
      });
    }
    if (rc != 0) return SealFailure(io, rc);
    if (text) sealed[static_cast<size_t>(len++)] = '\n';
    if (!io->Write(sealed.data(), static_cast<size_t>(len))) return ExitFailure;
    io->Add(static_cast<size_t>(n));
    if (last) break;
  }
  if (!io->Commit()) return ExitFailure;
  io->Done();
  return ExitOk;
}

void PrintToken(const uint8_t token[MessageTokenSize]) {
  std::fputs("sender identity token: ", stderr);
  for (int i = 0; i < MessageTokenSize; ++i) std::fprintf(stderr, "%02x", token[i]);
  std::fputc('\n', stderr);
}

int OpenRawStream(const char* handle, const Senders& senders, StreamIo* io) {
  SecretBuffer plain(kOpenRead);
  std::vector<uint8_t> current(kOpenRead), ahead(kOpenRead);
  uint8_t token[MessageTokenSize] = {};
  int32_t tokenLen = 0, plainLen = 0;

  int64_t have = io->ReadFull(current.data(), current.size());
  if (have < 0) return ExitFailure;
  int64_t next = have == kOpenRead ? io->ReadFull(ahead.data(), ahead.size()) : 0;
  if (next < 0) return ExitFailure;
  // A stream that fits one read is cut after the token, so the last call gets the rest.
  const int32_t first =
      next == 0 && have > MessageTokenSize ? MessageTokenSize : static_cast<int32_t>(have);
  int32_t rc = Library([&] {
    return OpenFirstPieceRaw(handle, current.data(), first, plain.data(), &plainLen, token,
                             &tokenLen);
  });
  if (rc != 0) return OpenFailure(io, false, rc, 0);
  if (!senders.Accepts(token)) return Fail(io, io->inputName() + ": " + senders.Refusal(token));
  if (!io->Write(plain.data(), static_cast<size_t>(plainLen))) return io->WriteStatus();
  io->Add(static_cast<size_t>(first));
  if (first < have) {
    // The rest of the one read is the last piece; move it to the front of `ahead`.
    std::memcpy(ahead.data(), current.data() + first, static_cast<size_t>(have - first));
    next = have - first;
  }
  for (;;) {
    std::swap(current, ahead);
    have = next;
    next = have == kOpenRead ? io->ReadFull(ahead.data(), ahead.size()) : 0;
    if (next < 0) return ExitFailure;
    const bool last = next == 0;
    rc = Library([&] {
      return last ? OpenLastPieceRaw(handle, current.data(), static_cast<int32_t>(have),
                                     plain.data(), &plainLen)
                  : OpenNextPieceRaw(handle, current.data(), static_cast<int32_t>(have),
                                     plain.data(), &plainLen);
    });
    if (rc != 0) return OpenFailure(io, false, rc, 0);
    if (!io->Write(plain.data(), static_cast<size_t>(plainLen))) return io->WriteStatus();
    io->Add(static_cast<size_t>(have));
    if (last) break;
  }
  if (!io->Commit()) return ExitFailure;
  io->Done();
  PrintToken(token);
  return ExitOk;
}

int OpenTextStream(const char* handle, const Senders& senders, StreamIo* io) {
  SecretBuffer plain(static_cast<size_t>(StreamOpenTextMax));
  std::vector<char> current(kLineRoom), ahead(kLineRoom);
  size_t currentLen = 0, aheadLen = 0;
  uint8_t token[MessageTokenSize] = {};
  int32_t tokenLen = 0, plainLen = 0;
  LineReader lines(io);

  auto read = [&](std::vector<char>* line, size_t* len, bool* end) {
    switch (lines.Next(line, len)) {
      case LineReader::Line:
        *end = false;
        return true;
      case LineReader::End:
        *end = true;
        return true;
      case LineReader::TooLong:
        Fail(io, io->inputName() + " does not open: not a streamed text: line " +
                     std::to_string(lines.Number()) + " is longer than a piece (" +
                     std::to_string(StreamOpenTextMax) + " characters)");
        return false;
      case LineReader::Failed:
        return false;
    }
    return false;
  };

  bool end = false;
  if (!read(&current, &currentLen, &end)) return ExitFailure;
  if (end) {
    return Fail(io, io->inputName() + " does not open: not a streamed text: the input is empty");
  }
  int32_t rc = Library([&] {
    return OpenFirstPiece(handle, current.data(), static_cast<int32_t>(currentLen), plain.data(),
                          &plainLen, token, &tokenLen);
  });
  if (rc != 0) return OpenFailure(io, true, rc, 1);
  if (!senders.Accepts(token)) return Fail(io, io->inputName() + ": " + senders.Refusal(token));
  if (!io->Write(plain.data(), static_cast<size_t>(plainLen))) return io->WriteStatus();
  io->Add(currentLen + 1);
  if (!read(&ahead, &aheadLen, &end)) return ExitFailure;
  // A single line is a first piece without its last one: the end pad is missing.
  if (end) aheadLen = 0;
  for (;;) {
    std::swap(current, ahead);
    currentLen = aheadLen;
    bool lastLine = end;
    if (!lastLine) {
      if (!read(&ahead, &aheadLen, &end)) return ExitFailure;
      lastLine = end;
    }
    rc = Library([&] {
      return lastLine ? OpenLastPiece(handle, current.data(), static_cast<int32_t>(currentLen),
                                      plain.data(), &plainLen)
                      : OpenNextPiece(handle, current.data(), static_cast<int32_t>(currentLen),
                                      plain.data(), &plainLen);
    });
    if (rc != 0) return OpenFailure(io, true, rc, lines.Number() - (lastLine ? 1 : 2));
    if (!io->Write(plain.data(), static_cast<size_t>(plainLen))) return io->WriteStatus();
    io->Add(currentLen + 1);
    if (lastLine) break;
  }
  if (!io->Commit()) return ExitFailure;
  io->Done();
  PrintToken(token);
  return ExitOk;
}

}  // namespace

int RunStream(bool sealing, int argc, char** argv) {
  const CommandSpec& spec = sealing ? kStreamSealSpec : kStreamOpenSpec;
  ParsedArgs args;
  if (int status = ParseArgs(spec, argc, argv, 2, &args); status >= 0) return status;
  int set = KeySet(spec, args);
  if (set < 0) return ExitUsage;
  const bool text = args.Has("text");
  Senders senders;
  if (int status = ReadSenders(spec, args, &senders); status >= 0) return status;
  SetLibraryVerbose(args.Has("verbose"));
  const char* inPath = args.operands.size() > 0 ? args.operands[0] : nullptr;
  const char* outPath = nullptr;
  if (int status = OutputPath(spec, args, &outPath); status >= 0) return status;

  std::string error;
  InputFile in;
  if (!in.Open(inPath, &error)) {
    std::fprintf(stderr, "quorcrypt: %s\n", error.c_str());
    return ExitFailure;
  }
  Card card;
  int32_t rc = card.Open(set);
  if (rc != QUOR_OK) {
    std::fprintf(stderr, "quorcrypt: %s\n", CardOpenFailure(set, rc).c_str());
    return ExitFailure;
  }
  OutputFile out;
  if (!out.Open(outPath, in, &error)) {
    std::fprintf(stderr, "quorcrypt: %s\n", error.c_str());
    return ExitFailure;
  }
  const bool force = args.Has("force-tty");
  if (sealing && !text && !force && out.IsTerminal()) {
    std::fprintf(stderr, "quorcrypt: the raw stream is not text, and %s (or --text)\n",
                 TerminalRefusalHint);
    return ExitUsage;
  }
  StreamIo io(&in, &out, sealing ? "sealing" : "opening", set);
  io.GuardTerminal(!sealing && !force && out.IsTerminal());
  if (sealing) return SealStream(card.handle, text, &io);
  return text ? OpenTextStream(card.handle, senders, &io)
              : OpenRawStream(card.handle, senders, &io);
}
