// quorcrypt seal --stream / open --stream: files of any size in pieces, in constant memory.
//
// Sealing reads the input 32768 bytes at a time, the largest sealing piece. The raw form writes
// the enciphered blocks of each call one after another, which is exactly the stream of the whole
// message whatever the cut; the text form writes one line per call, the Base64 text of its blocks
// (an empty line where a call produced none). Opening reads the raw stream 65536 bytes at a time
// (a whole number of blocks), or the text one line at a time, looking one piece ahead so that the
// final piece goes to the last-piece call.
//
// OUT is written to a temporary file beside it and renamed into place only once everything has
// been written and synced; a failure, or an interrupting signal, removes the temporary file, so
// no OUT (and no partial plaintext) is left. Standard output, when it is the destination, gets
// the pieces as they come.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/stream.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/commands.h"

const char* const kStreamUsage =
    "       quorcrypt seal --stream [--text] [--set 1|2] [IN [OUT]]\n"
    "       quorcrypt open --stream [--text] [--set 1|2] [IN [OUT]]\n";

namespace {

const char kStreamHelp[] =
    "usage: quorcrypt seal --stream [--text] [--set 1|2] [IN [OUT]]\n"
    "       quorcrypt open --stream [--text] [--set 1|2] [IN [OUT]]\n"
    "\n"
    "Seals or opens IN (default: standard input) in pieces, in constant memory, whatever its\n"
    "size, and writes OUT (default: standard output). The streamed format is not the sealed\n"
    "text of 'quorcrypt seal': it is not compressed, and each format opens with its own command.\n"
    "\n"
    "  --stream    work in pieces (required for this form)\n"
    "  --text      seal: write one line of Base64 text per piece instead of the raw enciphered\n"
    "              stream; open: read such lines (the raw stream is the default)\n"
    "  --set 1|2   key set of the card to use (default 1)\n"
    "  -h, --help  this text\n"
    "\n"
    "Opening prints the sender's identity token in hex on standard error. OUT appears only when\n"
    "the whole input has been sealed or opened: a failed or interrupted run leaves no OUT. A\n"
    "progress bar is shown on standard error when it is a terminal.\n";

constexpr int32_t kSealRead = StreamSealPieceMax;
constexpr int32_t kOpenRead = StreamOpenRawMax;
// Room for the longest text piece, its line end and one character more to see it is too long.
constexpr size_t kLineRoom = static_cast<size_t>(StreamOpenTextMax) + 2;

// ---- Output that appears only when complete ---------------------------------------------------

// The temporary file, for the signal handler: written before the file exists and cleared
// after it is renamed or removed, with the signals blocked around both.
char g_tempPath[4096];
volatile sig_atomic_t g_tempLive = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnStopSignal(int signal) {
  if (g_tempLive) ::unlink(g_tempPath);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

bool WriteFd(int fd, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t put = ::write(fd, p, len);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    len -= static_cast<size_t>(put);
  }
  return true;
}

class Output {
 public:
  ~Output() { Discard(); }

  bool Open(const char* path, int standardOutput) {
    if (path == nullptr || std::strcmp(path, "-") == 0) {
      fd_ = standardOutput;
      name_ = "standard output";
      return true;
    }
    name_ = path;
    std::string temp = name_ + ".XXXXXX";
    if (temp.size() >= sizeof g_tempPath) {
      std::fprintf(stderr, "quorcrypt: the name %s is too long\n", path);
      return false;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kStopSignals) ::sigaction(s, &action, nullptr);
    SignalBlock block;
    std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
    fd_ = ::mkstemp(g_tempPath);  // owner-only: it may receive plaintext
    if (fd_ < 0) {
      std::fprintf(stderr, "quorcrypt: cannot create a file beside %s: %s\n", path,
                   std::strerror(errno));
      return false;
    }
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    g_tempLive = 1;
    temporary_ = true;
    return true;
  }

  bool Write(const void* data, size_t len) {
    if (WriteFd(fd_, data, len)) return true;
    std::fprintf(stderr, "quorcrypt: cannot write %s: %s\n", name_.c_str(), std::strerror(errno));
    return false;
  }

  // Syncs and renames the temporary file into place.
  bool Commit() {
    if (!temporary_) return true;
    bool ok = ::fsync(fd_) == 0;
    int saved = errno;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    SignalBlock block;
    if (ok && ::rename(g_tempPath, name_.c_str()) != 0) {
      saved = errno;
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "quorcrypt: cannot write %s: %s\n", name_.c_str(), std::strerror(saved));
      ::unlink(g_tempPath);
    }
    g_tempLive = 0;
    temporary_ = false;
    return ok;
  }

 private:
  void Discard() {
    if (!temporary_) return;
    ::close(fd_);
    SignalBlock block;
    ::unlink(g_tempPath);
    g_tempLive = 0;
    temporary_ = false;
  }

  int fd_ = -1;
  bool temporary_ = false;
  std::string name_;
};

// ---- Input ----------------------------------------------------------------------------------

class Input {
 public:
  ~Input() {
    if (fd_ > 0) ::close(fd_);
  }
  bool Open(const char* path) {
    if (path != nullptr && std::strcmp(path, "-") != 0) {
      fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
      name_ = path;
      if (fd_ < 0) {
        std::fprintf(stderr, "quorcrypt: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
      }
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
    return true;
  }
  // Size of a regular file, -1 when unknown.
  long long Size() const { return size_; }

  // Reads until `len` bytes or the end; the count, or -1 after saying why.
  int64_t ReadFull(void* data, size_t len) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t have = 0;
    while (have < len) {
      ssize_t got = ::read(fd_, p + have, len - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::fprintf(stderr, "quorcrypt: cannot read %s: %s\n", name_.c_str(),
                     std::strerror(errno));
        return -1;
      }
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(have);
  }

 private:
  int fd_ = 0;
  std::string name_ = "standard input";
  long long size_ = -1;
};

// Lines of at most StreamOpenTextMax characters, without their line end ("\n" or "\r\n") and
// trailing blanks. A final line end does not start another line.
class LineReader {
 public:
  explicit LineReader(Input* input) : input_(input), buffer_(65536) {}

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
  Input* input_;
  std::vector<char> buffer_;
  size_t have_ = 0, at_ = 0;
  long number_ = 0;
};

// ---- Progress -------------------------------------------------------------------------------

class Progress {
 public:
  Progress(const char* verb, long long total) : on_(::isatty(2) == 1), verb_(verb), total_(total) {}
  ~Progress() { Break(); }

  void Add(size_t n) {
    done_ += static_cast<long long>(n);
    if (!on_) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    if (shown_ && ms - lastMs_ < 200) return;
    lastMs_ = ms;
    Show();
  }
  void Done() {
    if (on_) Show();
    Break();
  }
  // Ends the bar's line, so other messages start on a line of their own.
  void Break() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  void Show() {
    const double mib = static_cast<double>(done_) / (1024.0 * 1024.0);
    if (total_ > 0) {
      const int width = 30;
      long long percent = done_ * 100 / total_;
      if (percent > 100) percent = 100;
      int filled = static_cast<int>(percent * width / 100);
      std::fprintf(stderr, "\r%s [%.*s%*s] %3lld%% %.1f MiB", verb_, filled,
                   "##############################", width - filled, "", percent, mib);
    } else {
      std::fprintf(stderr, "\r%s %.1f MiB", verb_, mib);
    }
    std::fflush(stderr);
    shown_ = true;
  }

  bool on_;
  const char* verb_;
  long long total_;
  long long done_ = 0;
  long long lastMs_ = 0;
  bool shown_ = false;
};

// ---- The card -------------------------------------------------------------------------------

struct StreamCard {
  char handle[QUOR_HANDLE_SIZE] = {};
  bool open = false;
  ~StreamCard() {
    if (open) QuorCloseCardV21(handle);
  }
  int32_t Open(int set) {
    int32_t rc = (set == 2 ? N_QuorOpenCardV21 : QuorOpenCardV21)(handle);
    open = true;  // the handle is written whatever the result, and must be closed
    return rc;
  }
};

int Fail(Progress* progress, const char* what, int32_t code) {
  progress->Break();
  std::fprintf(stderr, "quorcrypt: %s failed with code %d: %s\n", what, code,
               ToolCodeMeaning(code));
  return 1;
}

// Plaintext passes through these buffers; they are wiped before they are released.
struct SecretBuffer {
  explicit SecretBuffer(size_t n) : bytes(n) {}
  ~SecretBuffer() { SecureWipe(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

int SealStream(const char* handle, bool text, Input* in, Output* out) {
  SecretBuffer piece(kSealRead);
  std::vector<char> sealed(static_cast<size_t>(StreamSealTextMax) + 1);
  Progress progress("sealing", in->Size());
  for (int call = 0;; ++call) {
    const int64_t got = in->ReadFull(piece.data(), kSealRead);
    if (got < 0) return 1;
    const bool last = call > 0 && got < kSealRead;
    const int32_t n = static_cast<int32_t>(got);
    int32_t len = 0;
    int32_t rc;
    uint8_t* raw = reinterpret_cast<uint8_t*>(sealed.data());
    if (call == 0) {
      rc = text ? SealFirstPiece(handle, piece.data(), n, sealed.data(), &len)
                : SealFirstPieceRaw(handle, piece.data(), n, raw, &len);
    } else if (!last) {
      rc = text ? SealNextPiece(handle, piece.data(), n, sealed.data(), &len)
                : SealNextPieceRaw(handle, piece.data(), n, raw, &len);
    } else {
      rc = text ? SealLastPiece(handle, piece.data(), n, sealed.data(), &len)
                : SealLastPieceRaw(handle, piece.data(), n, raw, &len);
    }
    if (rc != 0) return Fail(&progress, "sealing a piece", rc);
    if (text) sealed[static_cast<size_t>(len++)] = '\n';
    if (!out->Write(sealed.data(), static_cast<size_t>(len))) return 1;
    progress.Add(static_cast<size_t>(n));
    if (last) break;
  }
  progress.Done();
  return out->Commit() ? 0 : 1;
}

void PrintToken(const uint8_t token[StreamTokenSize]) {
  std::fputs("sender identity token: ", stderr);
  for (int i = 0; i < StreamTokenSize; ++i) std::fprintf(stderr, "%02x", token[i]);
  std::fputc('\n', stderr);
}

int OpenRawStream(const char* handle, Input* in, Output* out) {
  SecretBuffer plain(kOpenRead);
  std::vector<uint8_t> current(kOpenRead), ahead(kOpenRead);
  uint8_t token[StreamTokenSize] = {};
  int32_t tokenLen = 0, plainLen = 0;
  Progress progress("opening", in->Size());

  int64_t have = in->ReadFull(current.data(), current.size());
  if (have < 0) return 1;
  int64_t next = have == kOpenRead ? in->ReadFull(ahead.data(), ahead.size()) : 0;
  if (next < 0) return 1;
  // A stream that fits one read is cut after the token, so the last call gets the rest.
  const int32_t first =
      next == 0 && have > StreamTokenSize ? StreamTokenSize : static_cast<int32_t>(have);
  int32_t rc =
      OpenFirstPieceRaw(handle, current.data(), first, plain.data(), &plainLen, token, &tokenLen);
  if (rc != 0) return Fail(&progress, "opening the first piece", rc);
  if (!out->Write(plain.data(), static_cast<size_t>(plainLen))) return 1;
  progress.Add(static_cast<size_t>(first));
  if (first < have) {
    // The rest of the one read is the last piece; move it to the front of `ahead`.
    std::memcpy(ahead.data(), current.data() + first, static_cast<size_t>(have - first));
    next = have - first;
  }
  for (;;) {
    std::swap(current, ahead);
    have = next;
    next = have == kOpenRead ? in->ReadFull(ahead.data(), ahead.size()) : 0;
    if (next < 0) return 1;
    const bool last = next == 0;
    rc = last ? OpenLastPieceRaw(handle, current.data(), static_cast<int32_t>(have), plain.data(),
                                 &plainLen)
              : OpenNextPieceRaw(handle, current.data(), static_cast<int32_t>(have), plain.data(),
                                 &plainLen);
    if (rc != 0) return Fail(&progress, last ? "opening the last piece" : "opening a piece", rc);
    if (!out->Write(plain.data(), static_cast<size_t>(plainLen))) return 1;
    progress.Add(static_cast<size_t>(have));
    if (last) break;
  }
  progress.Done();
  if (!out->Commit()) return 1;
  PrintToken(token);
  return 0;
}

int OpenTextStream(const char* handle, Input* in, Output* out) {
  SecretBuffer plain(static_cast<size_t>(StreamOpenTextMax));
  std::vector<char> current(kLineRoom), ahead(kLineRoom);
  size_t currentLen = 0, aheadLen = 0;
  uint8_t token[StreamTokenSize] = {};
  int32_t tokenLen = 0, plainLen = 0;
  Progress progress("opening", in->Size());
  LineReader lines(in);

  auto read = [&](std::vector<char>* line, size_t* len, bool* end) {
    switch (lines.Next(line, len)) {
      case LineReader::Line:
        *end = false;
        return true;
      case LineReader::End:
        *end = true;
        return true;
      case LineReader::TooLong:
        progress.Break();
        std::fprintf(stderr, "quorcrypt: line %ld is longer than a piece (%d characters)\n",
                     lines.Number(), StreamOpenTextMax);
        return false;
      case LineReader::Failed:
        return false;
    }
    return false;
  };

  bool end = false;
  if (!read(&current, &currentLen, &end)) return 1;
  if (end) {
    std::fputs("quorcrypt: the input holds no streamed text\n", stderr);
    return 1;
  }
  int32_t rc = OpenFirstPiece(handle, current.data(), static_cast<int32_t>(currentLen),
                              plain.data(), &plainLen, token, &tokenLen);
  if (rc != 0) return Fail(&progress, "opening the first piece", rc);
  if (!out->Write(plain.data(), static_cast<size_t>(plainLen))) return 1;
  progress.Add(currentLen + 1);
  if (!read(&ahead, &aheadLen, &end)) return 1;
  // A single line is a first piece without its last one: the end pad is missing.
  if (end) aheadLen = 0;
  for (;;) {
    std::swap(current, ahead);
    currentLen = aheadLen;
    bool lastLine = end;
    if (!lastLine) {
      if (!read(&ahead, &aheadLen, &end)) return 1;
      lastLine = end;
    }
    rc = lastLine ? OpenLastPiece(handle, current.data(), static_cast<int32_t>(currentLen),
                                  plain.data(), &plainLen)
                  : OpenNextPiece(handle, current.data(), static_cast<int32_t>(currentLen),
                                  plain.data(), &plainLen);
    if (rc != 0) {
      progress.Break();
      std::fprintf(stderr, "quorcrypt: at line %ld:\n", lines.Number() - (lastLine ? 1 : 2));
      return Fail(&progress, lastLine ? "opening the last piece" : "opening a piece", rc);
    }
    if (!out->Write(plain.data(), static_cast<size_t>(plainLen))) return 1;
    progress.Add(currentLen + 1);
    if (lastLine) break;
  }
  progress.Done();
  if (!out->Commit()) return 1;
  PrintToken(token);
  return 0;
}

}  // namespace

int RunStream(bool sealing, int argc, char** argv, int output) {
  bool text = false;
  int set = 1;
  std::vector<const char*> files;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      WriteFd(output, kStreamHelp, sizeof kStreamHelp - 1);
      return 0;
    }
    if (std::strcmp(arg, "--stream") == 0) continue;
    if (std::strcmp(arg, "--text") == 0) {
      text = true;
    } else if (std::strcmp(arg, "--set") == 0 || std::strncmp(arg, "--set=", 6) == 0) {
      const char* v = arg[5] == '=' ? arg + 6 : (i + 1 < argc ? argv[++i] : "");
      if (std::strcmp(v, "1") != 0 && std::strcmp(v, "2") != 0) {
        std::fprintf(stderr, "quorcrypt: --set wants 1 or 2, not '%s'\n\n%s", v, kStreamHelp);
        return 2;
      }
      set = v[0] - '0';
    } else if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "quorcrypt: unknown option '%s'\n\n%s", arg, kStreamHelp);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() > 2) {
    std::fprintf(stderr, "quorcrypt: at most IN and OUT\n\n%s", kStreamHelp);
    return 2;
  }
  Input in;
  if (!in.Open(files.size() > 0 ? files[0] : nullptr)) return 1;

  StreamCard card;
  int32_t rc = card.Open(set);
  if (rc != 0) {
    std::fprintf(stderr, "quorcrypt: opening the card failed with code %d: %s\n", rc,
                 ToolCodeMeaning(rc));
    return 1;
  }
  Output out;
  if (!out.Open(files.size() > 1 ? files[1] : nullptr, output)) return 1;
  if (sealing) return SealStream(card.handle, text, &in, &out);
  return text ? OpenTextStream(card.handle, &in, &out) : OpenRawStream(card.handle, &in, &out);
}
