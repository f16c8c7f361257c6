// quorcrypt as people use it, run as a program against a served simulated card: where its output
// goes, what it refuses, what it forgives, how much memory a failed open takes, and what its
// errors say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipc_names.h"
#include "tests/run_program.h"
#include "tests/sanitized.h"
#include "tests/sim_daemon.h"
#include "tools/input_file.h"
#include "tools/progress.h"

namespace {

const std::string kTool = QUOR_BINARY_DIR "/quorcrypt";

// The marker may stand anywhere in the name, so it does not matter what the tool puts before or
// after it.
bool IsTemporary(const std::string& name) { return name.find(".quorcrypt-") != std::string::npos; }

// Names in `dir` that a stopped or failed run may have left behind.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  // Without -a the listing would omit names that start with a dot, and a hidden temporary file
  // would go unnoticed.
  std::string command = "ls -a '" + dir + "'";
  FILE* p = ::popen(command.c_str(), "r");
  // A Linux file name has at most 255 bytes, so one line with its newline and terminator fits.
  char line[512];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::string name(line);
    // fgets keeps the line feed, which is not part of the name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (IsTemporary(name)) found.push_back(name);
  }
  if (p != nullptr) ::pclose(p);
  return found;
}

// Writes `bytes` pseudo-random bytes (or Base64 characters) to `path` in pieces, so the test
// process itself stays small while the tool's peak memory is measured.
void WriteRandom(const std::string& path, size_t bytes, bool base64, uint32_t seed) {
  // Exactly 64 characters, so the low six bits of a random number index it without bias or
  // overrun.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion leaves just this function, which must return void for that; the calling test
  // records the failure but goes on.
  ASSERT_NE(f, nullptr);
  std::vector<char> chunk(1 << 16);
  for (size_t done = 0; done < bytes;) {
    // The last piece may be shorter. The sizes used here divide evenly: 6 MiB makes 96 pieces of
    // 65536 bytes, 10 MiB makes 160.
    size_t take = bytes - done < chunk.size() ? bytes - done : chunk.size();
    for (size_t i = 0; i < take; ++i) {
      // One draw per output byte. The generator's sequence is fixed by the C++ standard, so a seed
      // gives the same file on any platform.
      uint32_t r = rng();
      chunk[i] = base64 ? alphabet[r & 63] : static_cast<char>(r);
    }
    std::fwrite(chunk.data(), 1, take, f);
    done += take;
  }
  std::fclose(f);
}

// Issuing cards and starting the service happen once for the whole suite, so the state is static
// and files made by one test are still there for the next. A test that needs a different service
// starts its own and must not disturb this one.
class ToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ipc_ = new IsolatedIpcNames("tool");
    const std::string& d = dir_->path();
    ASSERT_EQ(RunKvtcard({"issue", "--group", d + "/g.keys", "--out", d + "/a.img", "--identity",
                          "card A"})
                  .status,
              0);
    // This card belongs to another key group. It is not served here; a later test serves it to get
    // a text that card A cannot open.
    ASSERT_EQ(RunKvtcard({"issue", "--group", d + "/other.keys", "--out", d + "/x.img"}).status, 0);
    socket_ = d + "/a.sock";
    daemon_ = new Daemon(d + "/a.img", socket_);
    // The tests may run the tool as soon as setup returns, so the service has to be up by then.
    ASSERT_TRUE(daemon_->Start());
    WriteWholeFile(d + "/plain.txt", "The ledger is under the third stone.\n");
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the service uses an image and a socket inside the directory, so
    // it goes first and the directory last.
    delete daemon_;
    delete ipc_;
    delete dir_;
  }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }

  // Runs the tool on the served card.
  static ProgramRun Tool(std::vector<std::string> args, ProgramSpec spec = {}) {
    // The program path becomes the first argument, as for any process. Whatever the caller put in
    // spec.args is overwritten, while its descriptors, standard input and environment entries are
    // kept and the socket is added to them.
    args.insert(args.begin(), kTool);
    spec.args = args;
    spec.env.push_back("KVTDEV_SOCKET=" + socket_);
    return RunProgramIn(dir_->path(), spec);
  }

  // The sealed text of plain.txt, with key set 1.
  static std::string SealedPlain() {
    // With no OUT named, the text goes to standard output, where the run captures it.
    ProgramRun run = Tool({"seal", Path("plain.txt")});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Callers that need the text check it themselves.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  static TempDir* dir_;
  // Its suffix also serves as the stem for the separate names of the second card's service.
  static IsolatedIpcNames* ipc_;
  static Daemon* daemon_;
  static std::string socket_;
};
// These start out null, so teardown is harmless even if setup stopped at a failed assertion before
// creating them all.
TempDir* ToolTest::dir_;
IsolatedIpcNames* ToolTest::ipc_;
Daemon* ToolTest::daemon_;
std::string ToolTest::socket_;

// Outputs that are not regular files must be written into, not replaced. Each route is compared
// with the same sealed text, or for the device with its file type afterwards.
TEST_F(ToolTest, DevicesFifosAndDescriptorsAreWrittenThrough) {
  const std::string sealed = SealedPlain();
  ASSERT_FALSE(sealed.empty());

  // /dev/null stays the device (as root a rename would have replaced it).
  struct stat st;
  // Both the whole-message and the streamed form are tried.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"seal", Path("plain.txt"), "/dev/null"},
           {"seal", "--stream", Path("plain.txt"), "/dev/null"}}) {
    ProgramRun toNull = Tool(args);
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }

  // A FIFO: its reader gets the text, and it is still a FIFO afterwards.
  const std::string fifo = Path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a FIFO for writing waits for a reader, and Tool returns only after the child has
  // ended, so the reading must go on in another thread. The loop stops when read returns 0, once
  // the tool has closed its end.
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
    if (fd >= 0) ::close(fd);
  });
  ProgramRun toFifo = Tool({"seal", Path("plain.txt"), fifo});
  // The join comes before the comparison because the thread writes to got until it ends.
  reader.join();
  EXPECT_EQ(toFifo.status, 0) << toFifo.err;
  EXPECT_EQ(got, sealed);
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // /dev/fd/N, as a shell's >(cmd) passes it: a pipe the child holds as descriptor 5.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ProgramSpec spec;
  // The pair is the descriptor in this process and the number the child sees it under.
  spec.extraFds = {{pipeFds[1], 5}};
  ProgramRun toFd = Tool({"seal", Path("plain.txt"), "/dev/fd/5"}, spec);
  ::close(pipeFds[1]);
  // Reading starts after the tool has ended, which works because this short text fits in the
  // pipe's buffer. This process's own write end has to be closed by now, or the loop below would
  // wait forever for the end of the data.
  std::string piped;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) piped.append(buf, n);
  ::close(pipeFds[0]);
  EXPECT_EQ(toFd.status, 0) << toFd.err;
  EXPECT_EQ(piped, sealed);

  // "-" is standard output for OUT and standard input for IN.
  ProgramSpec fromStdin;
  fromStdin.stdinPath = Path("plain.txt");
  ProgramRun dash = Tool({"seal", "-", "-"}, fromStdin);
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, sealed);
  EXPECT_TRUE(Leftovers(dir_->path()).empty());
}

TEST_F(ToolTest, RegularFilesAreReplacedWholeKeepingTheirMode) {
  const std::string out = Path("kept.sealed");
  WriteWholeFile(out, "old contents");
  // 0640 differs from the 0600 that a new file gets, so a mode that was not carried over would
  // show.
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  ProgramRun run = Tool({"seal", Path("plain.txt"), out});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well as the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadWholeFile(out), SealedPlain());

  // Through a link the file is replaced and the link stays a link.
  const std::string link = Path("kept.link");
  ASSERT_EQ(::symlink(out.c_str(), link.c_str()), 0);
  // Key set 2 seals the same plaintext to a different text, so the comparison below can tell that
  // the link's target really got new contents.
  ASSERT_EQ(Tool({"seal", "--set", "2", Path("plain.txt"), link}).status, 0);
  struct stat lst;
  // lstat looks at the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_NE(ReadWholeFile(out), SealedPlain());

  // A new file is its owner's only; a failure (no card) leaves the old file and no trace.
  ASSERT_EQ(Tool({"seal", Path("plain.txt"), Path("new.sealed")}).status, 0);
  ASSERT_EQ(::stat(Path("new.sealed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteWholeFile(out, "old contents");
  ProgramSpec noCard;
  noCard.env = {"KVTDEV_SOCKET=" + Path("nothing.sock")};
  // Built by hand because Tool would add the served card's socket to the environment.
  noCard.args = {kTool, "seal", Path("plain.txt"), out};
  EXPECT_EQ(RunProgramIn(dir_->path(), noCard).status, 1);
  EXPECT_EQ(ReadWholeFile(out), "old contents");
  EXPECT_TRUE(Leftovers(dir_->path()).empty());
}

TEST_F(ToolTest, RefusesOutputThatIsTheInput) {
  const std::string in = Path("precious.txt");
  const std::string contents = "the only copy\n";
  WriteWholeFile(in, contents);
  // Together with the plain path these give three names for one file, two of which a comparison of
  // path strings would not recognise.
  ASSERT_EQ(::symlink(in.c_str(), Path("precious.sym").c_str()), 0);
  ASSERT_EQ(::link(in.c_str(), Path("precious.hard").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string stdinPath;
    bool appendAs3 = false;  // descriptor 3 of the tool appends to IN ("3>>F")
  };
  // The cases reach one file by the same path, by a symbolic or hard link on either side, through
  // standard input and through an inherited descriptor. Standard input is /dev/null where IN is a
  // named file.
  const std::vector<Case> cases = {
      {{"seal", in, in}, "/dev/null"},
      {{"seal", in, Path("precious.sym")}, "/dev/null"},
      {{"seal", Path("precious.sym"), in}, "/dev/null"},
      {{"seal", in, Path("precious.hard")}, "/dev/null"},
      {{"seal", "-", in}, in},
      {{"open", in, in}, "/dev/null"},
      {{"seal", "--stream", in, in}, "/dev/null"},
      {{"seal", in, "/dev/fd/3"}, "/dev/null", true},
  };
  // Standard output appending to the input ("seal F >> F").
  int append = ::open(in.c_str(), O_WRONLY | O_APPEND);
  // The open does not truncate, so the contents are intact when the tool starts and any change
  // comes from the tool.
  ASSERT_GE(append, 0);
  ProgramSpec toItself;
  toItself.stdoutFd = append;
  ProgramRun appended = Tool({"seal", in}, toItself);
  ::close(append);
  EXPECT_EQ(appended.status, 1);
  EXPECT_NE(appended.err.find("is the input file itself"), std::string::npos) << appended.err;
  EXPECT_EQ(ReadWholeFile(in), contents);
  for (const Case& c : cases) {
    ProgramSpec spec;
    spec.stdinPath = c.stdinPath;
    // The file is opened here as a shell would do it, handed over as descriptor 3, and closed
    // again once the run is over.
    int fd3 = c.appendAs3 ? ::open(in.c_str(), O_WRONLY | O_APPEND) : -1;
    if (c.appendAs3) spec.extraFds = {{fd3, 3}};
    ProgramRun run = Tool(c.args, spec);
    if (fd3 >= 0) ::close(fd3);
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("is the input file itself"), std::string::npos) << run.err;
    // Checked after each case, since all of them work on the same file and an error message alone
    // would not prove that it survived.
    EXPECT_EQ(ReadWholeFile(in), contents);
  }
}

TEST_F(ToolTest, FromAcceptsOnlyTheNamedSenders) {
  const std::string sealed = SealedPlain();
  const std::string plain = ReadWholeFile(Path("plain.txt"));
  WriteWholeFile(Path("from.sealed"), sealed);
  ProgramRun plainOpen = Tool({"open", Path("from.sealed")});
  ASSERT_EQ(plainOpen.status, 0) << plainOpen.err;
  const std::string token = plainOpen.err.substr(std::string("sender identity token: ").size(), 32);
  const std::string stranger(32, 'e');
  // The sender's first 8 bytes and other last 8: only a comparison of all 16 tells them apart.
  const std::string sameStart = token.substr(0, 16) + std::string(16, token[16] == '0' ? '1' : '0');
  WriteWholeFile(Path("senders"), stranger + "\r\n\n" + token + "\n");
  WriteWholeFile(Path("strangers"), stranger + "\n");
  // The first block changed: the text still opens to the same plaintext, but its token's first
  // 8 bytes are noise, which a check of the whole token catches.
  std::string changed = sealed;
  changed[0] = changed[0] == 'A' ? 'B' : 'A';
  WriteWholeFile(Path("changed.sealed"), changed);
  ProgramRun changedOpen = Tool({"open", Path("changed.sealed")});
  ASSERT_EQ(changedOpen.status, 0) << changedOpen.err;
  EXPECT_EQ(changedOpen.out, plain);
  EXPECT_EQ(changedOpen.err.find(token), std::string::npos) << changedOpen.err;

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"open", "--from", token, Path("from.sealed")}, 0},
      {{"open", "--from", stranger, "--from", token, Path("from.sealed")}, 0},
      {{"open", "--from-file", Path("senders"), Path("from.sealed")}, 0},
      {{"open", "--from", stranger, Path("from.sealed")}, 1},
      {{"open", "--from-file", Path("strangers"), Path("from.sealed")}, 1},
      {{"open", "--from", token, Path("changed.sealed")}, 1},
      {{"open", "--from", sameStart, Path("from.sealed")}, 1},
      {{"open", "--from", "1234", Path("from.sealed")}, 2},
      {{"open", "--from", token.substr(0, 31), Path("from.sealed")}, 2},
      {{"open", "--from", token + "0", Path("from.sealed")}, 2},
      {{"open", "--from-file", Path("plain.txt"), Path("from.sealed")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back(Path("from.out"));
    ProgramRun run = Tool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadWholeFile(Path("from.out")), plain);
    } else {
      EXPECT_NE(::access(Path("from.out").c_str(), F_OK), 0) << "a refused text left its OUT";
    }
    if (c.status == 1 && c.args[1] == "--from") {
      EXPECT_NE(run.err.find("unexpected sender"), std::string::npos) << run.err;
    }
    ::unlink(Path("from.out").c_str());
  }
}

TEST_F(ToolTest, OpensTextsWhoseWhiteSpaceWasChanged) {
  const std::string sealed = SealedPlain();
  const std::string plain = ReadWholeFile(Path("plain.txt"));
  ProgramRun wrapped = Tool({"seal", "--wrap", "16", Path("plain.txt")});
  ASSERT_EQ(wrapped.status, 0);
  // A full line is 16 characters and its newline, 17 in all. A text of 40 characters would give
  // pieces of 17, 17 and 9, and the last passes because 34 + 9 is the total of 43.
  for (size_t at = 0; at < wrapped.out.size(); at += 17) {
    std::string line = wrapped.out.substr(at, 17);
    EXPECT_TRUE(line.size() == 17 || at + line.size() == wrapped.out.size()) << line;
    EXPECT_EQ(line.back(), '\n');
  }
  std::string crlf, indented;
  // Ten is not a multiple of four, so many breaks fall inside a Base64 group and the decoder has
  // to carry a partial group over the white space.
  for (size_t at = 0; at < sealed.size(); at += 10) {
    crlf += sealed.substr(at, 10) + "\r\n";
    indented += "    " + sealed.substr(at, 10) + " \t\n";
  }
  const std::vector<std::string> texts = {sealed + "\n", crlf, indented, wrapped.out,
                                          "\n\n" + sealed + "\n\n"};
  for (const std::string& text : texts) {
    WriteWholeFile(Path("ws.sealed"), text);
    ProgramRun run = Tool({"open", Path("ws.sealed")});
    EXPECT_EQ(run.status, 0) << text << run.err;
    EXPECT_EQ(run.out, plain);
  }
}

TEST_F(ToolTest, FailedOpensSayWhatKindAndKeepDiagnosticsForVerbose) {
  const std::string sealed = SealedPlain();
  std::string flipped = sealed;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  Daemon other(Path("x.img"), Path("x.sock"));
  ASSERT_TRUE(other.Start());
  ProgramSpec otherCard;
  otherCard.args = {kTool, "seal", Path("plain.txt")};
  otherCard.env = {"KVTDEV_SOCKET=" + Path("x.sock")};
  ProgramRun otherGroup = RunProgramIn(dir_->path(), otherCard);
  ASSERT_EQ(otherGroup.status, 0) << otherGroup.err;

  struct Case {
    std::string text;
    std::vector<std::string> options;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"\x8f\x01binary", {}, "not a sealed text: the byte 0x8f at offset 0 is not Base64"},
      {sealed.substr(0, sealed.size() - 4), {}, "not a sealed text"},
      {sealed.substr(0, 44) + "*", {}, "the character '*' at offset 44"},
      {"", {}, "not a sealed text: the input is empty"},
      {"QUJD", {}, "not a sealed text: it decodes to 3 bytes"},
      {sealed, {"--set", "2"}, "deciphers to no valid message with key set 2"},
      {otherGroup.out, {}, "deciphers to no valid message"},
      {flipped, {}, "deciphers to no valid message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    WriteWholeFile(Path("bad.sealed"), c.text);
    for (bool verbose : {false, true}) {
      std::vector<std::string> args = {"open"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      if (verbose) args.push_back("-v");
      args.push_back(Path("bad.sealed"));
      ProgramRun run = Tool(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");  // neither plaintext nor the library's lines
      EXPECT_EQ(run.err.find("Error in File:") != std::string::npos, verbose) << run.err;
    }
  }
  // info and a successful seal print nothing of the library either.
  ProgramRun info = Tool({"info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.find("Error in File"), std::string::npos) << info.out;
  EXPECT_EQ(info.err, "");
}

TEST_F(ToolTest, FailedOpensStayWithinBoundedMemory) {
  // Peak memory of a failed open stays within 4 times the input plus 64 MiB. The figure
  // includes what the test process itself had when it forked, so the check errs on the strict
  // side.
  const size_t tenMegabytes = 10u << 20;
  WriteRandom(Path("garbage.bin"), tenMegabytes, false, 1);
  // 10485760 characters are a multiple of four, so this input decodes fully, to 7864320 bytes, and
  // costs memory for both forms. The raw bytes in garbage.bin are not Base64 at all.
  WriteRandom(Path("garbage.b64"), tenMegabytes, true, 2);
  // Random bytes do not compress, so the sealed text stays larger than the 6 MiB input.
  WriteRandom(Path("large.bin"), 6u << 20, false, 3);
  ASSERT_EQ(Tool({"seal", Path("large.bin"), Path("large.sealed")}).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("large.sealed").c_str(), &st), 0);
  const off_t sealedSize = st.st_size;
  ASSERT_EQ(::truncate(Path("large.sealed").c_str(), sealedSize - 4), 0);
  // The second name holds on to the shortened file. The next seal puts a new file under
  // large.sealed instead of writing into the old one, so cut4.sealed keeps its cut while
  // large.sealed is whole again and can be cut differently.
  ASSERT_EQ(::link(Path("large.sealed").c_str(), Path("cut4.sealed").c_str()), 0);
  ASSERT_EQ(Tool({"seal", Path("large.bin"), Path("large.sealed")}).status, 0);
  // The earlier size still applies, because the same input seals to a text of the same length.
  // This cut takes the newline and 31 characters.
  ASSERT_EQ(::truncate(Path("large.sealed").c_str(), sealedSize - 32), 0);
  for (const char* name : {"garbage.bin", "garbage.b64", "cut4.sealed", "large.sealed"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    ProgramRun run = Tool({"open", Path(name), Path("never")});
    EXPECT_EQ(run.status, 1) << run.err;
    // For a 10 MiB input this is 4 * 10240 + 65536 = 106496 KiB, or 104 MiB.
    const long boundKiB = 4 * (st.st_size / 1024) + 64 * 1024;
    if (!kSanitized) {
      EXPECT_LT(run.peakKiB, boundKiB) << run.err;
    }
    EXPECT_NE(::access(Path("never").c_str(), F_OK), 0);
  }
}

TEST_F(ToolTest, LargeCompressiblePlaintextsStillOpen) {
  // 64 MiB of zeros seal to about 80 KB: the capacity has to grow several times.
  const std::string zeros = Path("zeros");
  {
    FILE* f = std::fopen(zeros.c_str(), "wb");
    std::vector<char> chunk(1 << 20, 0);
    // Sixty-four writes of one 1 MiB buffer, so the test process never holds the whole plaintext.
    for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(Tool({"seal", zeros, Path("zeros.sealed")}).status, 0);
  ProgramRun run = Tool({"open", Path("zeros.sealed"), Path("zeros.out")});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(::stat(Path("zeros.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
  // cmp compares the files on disk and with -s prints nothing; system returns 0 just when cmp ran
  // and found them equal.
  EXPECT_EQ(std::system(("cmp -s '" + zeros + "' '" + Path("zeros.out") + "'").c_str()), 0);
}

TEST_F(ToolTest, UsageErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The value is tried both as a separate argument and after an equals sign. The last case passes
  // no command at all and gets the general usage text.
  const std::vector<Case> cases = {
      {{"seal", "--set", "3"}, "quorcrypt seal: --set wants 1 or 2, not '3'"},
      {{"open", "--set=0"}, "--set wants 1 or 2, not '0'"},
      {{"seal", "--set"}, "'--set' needs a value"},
      {{"seal", "a", "b", "c"}, "too many files: 'c'"},
      {{"open", "--bogus"}, "quorcrypt open: unknown option '--bogus'"},
      {{"seal", "--wrap", "x"}, "--wrap wants a line length"},
      {{"info", "extra"}, "takes no file, but got 'extra'"},
      {{"frob"}, "unknown command 'frob'"},
      {{}, "usage: quorcrypt COMMAND"},
  };
  for (const Case& c : cases) {
    ProgramRun run = Tool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  for (const char* command : {"seal", "open", "info"}) {
    ProgramRun help = Tool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the start only, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(help.out.rfind(std::string("usage: quorcrypt ") + command, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0 success; 1 failure"), std::string::npos);
    EXPECT_EQ(Tool({"help", command}).out, help.out);
  }
  ProgramRun version = Tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quorcrypt ", 0), 0u);
}

TEST_F(ToolTest, DeviceFailuresNameTheSocketTheCauseAndTheVariable) {
  WriteWholeFile(Path("sealed.txt"), SealedPlain());
  const std::string missing = Path("no-service.sock");
  // A service that takes connections but never answers, as a stopped one does.
  const std::string stopped = Path("stopped.sock");
  // The socket is bound and listening but accept is not called. The system completes connections
  // up to the backlog by itself, so the tool connects, sends its request and then waits until its
  // timeout runs out.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stopped.c_str(), stopped.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    std::string said;  // on standard error, or standard output for info
  };
  const std::string noService = "no driver service at " + missing + " (no such socket)";
  const std::string noAnswer = "the driver service at " + stopped + " did not answer within 300 ms";
  const Case cases[] = {
      {{"seal", Path("plain.txt")}, missing, noService},
      {{"open", Path("sealed.txt")}, missing, noService},
      {{"info"}, missing, noService},
      {{"seal", Path("plain.txt")},
       stopped,
       "cannot open key set 1 of the card: " + noAnswer + " (code 5: the signed token"},
      {{"info"}, stopped, "key set 2: the card does not answer: " + noAnswer + " (code 5"},
  };
  for (const Case& c : cases) {
    ProgramSpec spec;
    spec.args = {kTool};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    // The 300 ms must agree with the figure in noAnswer above. It also keeps the two unanswered
    // cases short.
    spec.env = {"KVTDEV_SOCKET=" + c.socket, "KVTDEV_TIMEOUT_MS=300"};
    ProgramRun run = RunProgramIn(dir_->path(), spec);
    SCOPED_TRACE(c.args[0] + " on " + c.socket);
    EXPECT_EQ(run.status, 1);
    // The streams are joined because info reports the trouble on standard output, the other
    // commands on standard error.
    EXPECT_NE((run.err + run.out).find(c.said), std::string::npos) << run.out << run.err;
    // The hint about the variable is expected where no socket exists; a service that is there but
    // silent was found at the right place.
    if (c.socket == missing) {
      EXPECT_NE(run.err.find("KVTDEV_SOCKET"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("Error in File"), std::string::npos) << "library lines only with -v";
  }
  ::close(listener);
}

// Runs the tool with standard output and error on a terminal; returns what the terminal shows.
std::string OnTerminal(const ProgramSpec& base, int* status) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  // The other side of the pair can be opened only after grantpt and unlockpt, in this order.
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  ProgramSpec spec = base;
  spec.stdoutFd = slave;
  spec.stderrFd = slave;
  // The tool is started without waiting for it, because a terminal buffers little and the tool
  // would block if nobody read. This process's copy of the slave side is closed right after, or
  // the read loop would never see the end.
  pid_t pid = StartProgram(spec, "", "");
  ::close(slave);
  std::string shown;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the tool has closed the terminal
    shown.append(buf, n);
  }
  ::close(master);
  ProgramRun run;
  // Waiting comes after the terminal has been drained, when the tool can no longer be held up by
  // its output.
  WaitProgram(pid, &run);
  *status = run.status;
  return shown;
}

TEST_F(ToolTest, SealedTextsEndInOneNewlineAndTerminalsGetProgress) {
  // A pipe (and so a file) gets the text and one line feed, and nothing else.
  const std::string piped = SealedPlain();
  ASSERT_GE(piped.size(), 2u);
  EXPECT_EQ(piped.back(), '\n');
  // The first line break of either kind is the last character, so the text is one unwrapped line.
  EXPECT_EQ(piped.find_first_of("\r\n"), piped.size() - 1);
  ASSERT_EQ(Tool({"seal", Path("plain.txt"), Path("nl.sealed")}).status, 0);
  EXPECT_EQ(ReadWholeFile(Path("nl.sealed")), piped);
  ProgramSpec spec;
  spec.args = {kTool, "seal", Path("plain.txt")};
  spec.env = {"KVTDEV_SOCKET=" + socket_};
  int status = -1;
  std::string shown = OnTerminal(spec, &status);
  EXPECT_EQ(status, 0);
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(shown, piped.substr(0, piped.size() - 1) + "\r\n");

  // Large enough for progress to be shown; the short seal above must print the text and nothing
  // more, even on a terminal.
  WriteRandom(Path("progress.bin"), 6u << 20, false, 4);
  spec.args = {kTool, "seal", Path("progress.bin"), Path("progress.sealed")};
  shown = OnTerminal(spec, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("quorcrypt: reading"), std::string::npos) << shown;
  EXPECT_NE(shown.find("quorcrypt: sealing 6 MiB"), std::string::npos) << shown;
  spec.args = {kTool, "open", Path("progress.sealed"), Path("progress.out")};
  shown = OnTerminal(spec, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("quorcrypt: opening"), std::string::npos) << shown;
  // Not on a terminal: nothing but the sender's token.
  ProgramRun quiet = Tool({"open", Path("progress.sealed"), Path("progress.out")});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err.rfind("sender identity token: ", 0), 0u) << quiet.err;
  // The first line feed is also the last character, so standard error holds a single line.
  EXPECT_EQ(quiet.err.find('\n'), quiet.err.size() - 1);
}

// The whole-read limit is the largest input read whole: exactly the limit is read, one byte more
// is refused, for a file whose size is known at the open and for a FIFO, counted as it comes.
// (The tool's own limit, 2 GiB, is more than a test should read; the limit is a parameter.)
TEST(ToolInput, ReadAllTakesExactlyTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  // It also exceeds the 65536 bytes a Linux pipe holds by default, so the FIFO's writer has to run
  // beside the reader.
  constexpr uint64_t Limit = 100000;  // more than one read's worth
  const std::string file = dir.path() + "/in", fifo = dir.path() + "/in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (uint64_t size : {Limit, Limit + 1}) {
    const std::string bytes(size, 'q');
    WriteWholeFile(file, bytes);
    for (bool fromFifo : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << (fromFifo ? " bytes from a FIFO" : " bytes"));
      // A thread that was given no function is not joinable, which is how the join below tells the
      // file rounds from the FIFO rounds.
      std::thread writer;
      if (fromFifo) {
        writer = std::thread([&] {
          int fd = ::open(fifo.c_str(), O_WRONLY);
          // A write may take part of the data, so the loop goes on from where the last one
          // stopped. Closing the descriptor afterwards is what marks the end of the input.
          for (size_t done = 0; fd >= 0 && done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          if (fd >= 0) ::close(fd);
        });
      }
      InputFile input;
      std::string error;
      // The writer has to be running already, as the two ends of a FIFO wait for each other when
      // opened.
      ASSERT_TRUE(input.Open((fromFifo ? fifo : file).c_str(), &error)) << error;
      std::vector<uint8_t> data;
      const bool read = input.ReadAll(&data, Limit, nullptr, &error);
      // The thread uses bytes by reference and must be finished before the round ends, whether the
      // read succeeded or was refused.
      if (writer.joinable()) writer.join();
      if (size <= Limit) {
        EXPECT_TRUE(read) << error;
        EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
      } else {
        EXPECT_FALSE(read);
        // The message names the limit and not the input's size, which for a FIFO is not known when
        // reading stops.
        EXPECT_NE(error.find("is longer than 100000 bytes"), std::string::npos) << error;
      }
    }
  }
}

}  // namespace

// The progress line: the rate and the time left once a step has run a moment, a final line with
// the total time and rate after a long run only, on a clock the test moves.
double g_progressNow = 0;
double ProgressNow() { return g_progressNow; }

// What `draw` writes on standard error.
template <typename Draw>
std::string StandardErrorOf(Draw draw) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  draw();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(capture);
  return text;
}

TEST(ToolProgress, RateTimeLeftAndTheFinalLine) {
  constexpr uint64_t MiB = 1u << 20;
  struct Case {
    const char* name;
    uint64_t total;         // 0: unknown
    uint64_t first;         // done at the first line
    double seconds;         // from the first line to the second
    uint64_t done;          // at the second line
    double end;             // when the run completes
    const char* second;     // the second line, without "\rquorcrypt: " and "\x1b[K"
    const char* finalLine;  // "" for none
  };
  const Case cases[] = {
      {"known size", 100 * MiB, 0, 2.0, 20 * MiB, 10.0,
       "sealing 20.0 of 100.0 MiB ( 20%), 10.0 MiB/s, 0:08 left",
       "quorcrypt: 100.0 MiB in 0:10, 10.0 MiB/s\n"},
      {"too soon for a rate", 100 * MiB, 0, 0.5, 20 * MiB, 10.0, "sealing 20.0 of 100.0 MiB ( 20%)",
       "quorcrypt: 100.0 MiB in 0:10, 10.0 MiB/s\n"},
      // Shown from 4 MiB on, when the size is not known in advance.
      {"unknown size", 0, 4 * MiB, 4.0, 12 * MiB, 4.0, "sealing 12.0 MiB, 2.0 MiB/s",
       "quorcrypt: 12.0 MiB in 0:04, 3.0 MiB/s\n"},
      {"a short run", 100 * MiB, 0, 1.0, 50 * MiB, 2.0,
       "sealing 50.0 of 100.0 MiB ( 50%), 50.0 MiB/s, 0:01 left", ""},
      {"an hour left", 4000 * MiB, 0, 10.0, 10 * MiB, 3.5,
       "sealing 10.0 of 4000.0 MiB (  0%), 1.0 MiB/s, 1:06:30 left",
       "quorcrypt: 4000.0 MiB in 0:04, 1142.9 MiB/s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress;
    progress.Enable(true);
    progress.SetClock(ProgressNow);
    g_progressNow = 100;
    const std::string first = StandardErrorOf([&] { progress.Bytes("sealing", c.first, c.total); });
    EXPECT_EQ(first.rfind("\rquorcrypt: sealing ", 0), 0u) << first;
    g_progressNow = 100 + c.seconds;
    std::string second = StandardErrorOf([&] { progress.Bytes("sealing", c.done, c.total); });
    EXPECT_EQ(second, std::string("\rquorcrypt: ") + c.second + "\x1b[K");
    g_progressNow = 100 + c.end;
    std::string last = StandardErrorOf([&] {
      if (c.total > 0) progress.Bytes("sealing", c.total, c.total);
      progress.Complete();
    });
    const std::string cleared = "\r\x1b[K";
    ASSERT_NE(last.find(cleared), std::string::npos) << last;
    EXPECT_EQ(last.substr(last.rfind(cleared) + cleared.size()), c.finalLine);
  }
}
