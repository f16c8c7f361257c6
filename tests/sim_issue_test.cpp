// kvtcard issue and show: cards of one group share their keys and differ in identity, the
// signed token opens to the identity, group files are guarded, and show prints no key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "crypto/md5.h"
#include "crypto/rsa.h"
#include "tests/sim_daemon.h"
#include "tests/vectors.h"

namespace {

// Runs kvtcard as a child process and judges it by exit status, printed text and the files it
// leaves in a temporary directory. Issued images are read back, cut into key sets at the offsets
// below, and each signed token is opened with the public key stored beside it, so the checks rest
// on the card bytes and not only on what the program says. Key sets are 404 bytes each and lie
// back to back, the second from 404 up to 808; changing that layout means changing the slicing and
// the zero-tail check together.
constexpr size_t SetBase[2] = {0, 404};

using vectors::ReadFile;

std::string Hex(const uint8_t* data, size_t len) { return vectors::ToHex(data, len); }

std::vector<uint8_t> Md5(const uint8_t* data, size_t len) {
  Md5Context ctx;
  std::vector<uint8_t> digest(16);
  Md5Start(&ctx);
  Md5Feed(&ctx, data, static_cast<uint32_t>(len));
  Md5Finish(digest.data(), &ctx);
  return digest;
}

struct KeySetView {
  std::vector<uint8_t> signedToken, messageKey, tokenKey;
};

// Copies the three items out, so the result outlives the image, even a temporary one. The image
// must reach SetBase[set] + 404 bytes. For set 1 the signed token is bytes 404 to 531, the message
// key 532 to 547 and the token key 548 to 807.
KeySetView SetOf(const std::vector<uint8_t>& image, int set) {
  const uint8_t* base = image.data() + SetBase[set];
  return {{base, base + 128}, {base + 128, base + 144}, {base + 144, base + 404}};
}

// The identity token the signed token opens to with the set's own token key; empty on failure.
std::vector<uint8_t> OpenToken(const KeySetView& set) {
  RsaPublicKey key;
  // The card stores the token key as the bytes of the struct itself, so it is copied and not
  // parsed. This needs sizeof key to stay within the 260 bytes held in tokenKey.
  std::memcpy(&key, set.tokenKey.data(), sizeof key);
  uint8_t out[128];
  uint32_t len = 0;
  // A failed decryption gives an empty vector, which can't equal a 16-byte digest, so the equality
  // checks on tokens catch it without a separate status.
  if (RsaPublicKeyDecrypt(out, &len, set.signedToken.data(), 128, &key) != 0) return {};
  return {out, out + len};
}

class IssueTest : public ::testing::Test {
 protected:
  // TempDir leaves its path empty when it can't make the directory. Path() would then name files
  // in the root directory, so the test stops here.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(IssueTest, CardsOfOneGroupShareKeysAndDifferInIdentity) {
  const std::string group = Path("group.keys");
  // No group file exists yet, so this run makes it; the runs for b and c find it and take their
  // keys from it.
  CommandRun a =
      RunKvtcard({"issue", "--group", group, "--out", Path("a.img"), "--identity", "card A"});
  ASSERT_EQ(a.status, 0) << a.output;
  CommandRun b =
      RunKvtcard({"issue", "--group", group, "--out", Path("b.img"), "--identity", "card B"});
  ASSERT_EQ(b.status, 0) << b.output;
  CommandRun c = RunKvtcard({"issue", "--group", group, "--out", Path("c.img")});
  ASSERT_EQ(c.status, 0) << c.output;
  // Repeats a's identity under a second group file, which separates what depends on the identity
  // from what depends on the group.
  CommandRun d = RunKvtcard(
      {"issue", "--group", Path("other.keys"), "--out", Path("d.img"), "--identity", "card A"});
  ASSERT_EQ(d.status, 0) << d.output;

  for (const char* name : {"group.keys", "other.keys", "a.img", "b.img", "c.img"}) {
    struct stat st;
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::vector<uint8_t> images[4] = {ReadFile(Path("a.img")), ReadFile(Path("b.img")),
                                    ReadFile(Path("c.img")), ReadFile(Path("d.img"))};
  for (const auto& image : images) {
    // Must be fatal: the next line starts at byte 808 and SetOf slices without looking at the
    // size. Past the two sets (2 * 404 = 808) the card stays zero.
    ASSERT_EQ(image.size(), 4096u);
    EXPECT_TRUE(std::all_of(image.begin() + 808, image.end(), [](uint8_t v) { return v == 0; }));
  }
  // The identity token is the MD5 of the identity text; 6 is the length of "card A" without its
  // terminator.
  const std::vector<uint8_t> identityA = Md5(reinterpret_cast<const uint8_t*>("card A"), 6);
  const std::vector<uint8_t> identityB = Md5(reinterpret_cast<const uint8_t*>("card B"), 6);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s + 1);
    KeySetView setA = SetOf(images[0], s), setB = SetOf(images[1], s);
    KeySetView setC = SetOf(images[2], s), setD = SetOf(images[3], s);
    EXPECT_EQ(setA.messageKey, setB.messageKey);
    EXPECT_EQ(setA.messageKey, setC.messageKey);
    EXPECT_EQ(setA.tokenKey, setB.tokenKey);
    EXPECT_EQ(setA.tokenKey, setC.tokenKey);
    EXPECT_NE(setA.signedToken, setB.signedToken);
    EXPECT_EQ(OpenToken(setA), identityA);
    EXPECT_EQ(OpenToken(setB), identityB);
    std::vector<uint8_t> tokenC = OpenToken(setC);
    // Checked before the two inequalities, because the empty result of a failed decryption would
    // satisfy both of them.
    EXPECT_EQ(tokenC.size(), 16u);
    EXPECT_NE(tokenC, identityA);
    EXPECT_NE(tokenC, identityB);
    // Same identity in another group: same token, other keys.
    EXPECT_EQ(OpenToken(setD), identityA);
    EXPECT_NE(setD.messageKey, setA.messageKey);
    EXPECT_NE(setD.tokenKey, setA.tokenKey);
    // A 1024-bit token key with e = 65537.
    RsaPublicKey key;
    std::memcpy(&key, setA.tokenKey.data(), sizeof key);
    EXPECT_EQ(key.bits, 1024u);
    // The modulus is stored with its high byte first; a set top bit there means that it really
    // fills 1024 bits.
    EXPECT_GE(key.modulus[0], 0x80);
    const uint8_t e[3] = {1, 0, 1};
    // The exponent is right-aligned in 128 bytes: 125 zeros, then 01 00 01, which is 65536 + 1 =
    // 65537.
    EXPECT_TRUE(std::all_of(key.publicExponent, key.publicExponent + 125,
                            [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(std::memcmp(key.publicExponent + 125, e, 3), 0);
  }
  // The two sets have keys of their own.
  EXPECT_NE(SetOf(images[0], 0).messageKey, SetOf(images[0], 1).messageKey);
  EXPECT_NE(SetOf(images[0], 0).tokenKey, SetOf(images[0], 1).tokenKey);
  // The random identity differs from card to card.
  CommandRun e = RunKvtcard({"issue", "--group", group, "--out", Path("e.img")});
  ASSERT_EQ(e.status, 0) << e.output;
  // Both cards were issued from the same group without --identity, so only the random identity can
  // make their tokens differ.
  EXPECT_NE(OpenToken(SetOf(ReadFile(Path("e.img")), 0)), OpenToken(SetOf(images[2], 0)));

  // show: tokens and fingerprints, never key bytes.
  CommandRun show = RunKvtcard({"show", "--image", Path("a.img")});
  ASSERT_EQ(show.status, 0) << show.output;
  std::string text = show.output;
  std::string lower = text;
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  for (int s = 0; s < 2; ++s) {
    KeySetView set = SetOf(images[0], s);
    std::string prefix = "key set " + std::to_string(s + 1) + ": ";
    EXPECT_NE(text.find(prefix + "identity token " + Hex(identityA.data(), 16)), std::string::npos)
        << text;
    // A fingerprint is the MD5 of the item exactly as stored, which for the token key means all
    // 260 bytes.
    std::vector<uint8_t> mk = Md5(set.messageKey.data(), 16);
    std::vector<uint8_t> tk = Md5(set.tokenKey.data(), 260);
    EXPECT_NE(text.find(prefix + "message key fingerprint " + Hex(mk.data(), 16)),
              std::string::npos);
    EXPECT_NE(text.find(prefix + "token key fingerprint " + Hex(tk.data(), 16)), std::string::npos);
    // No eight consecutive bytes of any key item appear, in hex of either case.
    for (const auto* item : {&set.messageKey, &set.tokenKey, &set.signedToken}) {
      // Windows start at every fourth byte, so the 16-byte message key is tried at 0, 4 and 8. A
      // run of 11 or more key bytes printed as unbroken hex holds at least one whole window,
      // wherever it starts.
      for (size_t i = 0; i + 8 <= item->size(); i += 4) {
        std::string window = Hex(item->data() + i, 8);
        // The zero bytes that pad the exponent give windows of sixteen '0' characters, which
        // reveal nothing about a key and could match unrelated output.
        if (window == std::string(16, '0')) continue;
        EXPECT_EQ(lower.find(window), std::string::npos) << "key bytes at " << i;
      }
    }
  }
}

TEST_F(IssueTest, RefusesUnsafeOrBadInput) {
  const std::string group = Path("g.keys");
  CommandRun first = RunKvtcard({"issue", "--group", group, "--out", Path("one.img")});
  ASSERT_EQ(first.status, 0) << first.output;
  // Serves as the base for the altered group files and, at the end, as proof that no refused run
  // changed the original.
  std::vector<uint8_t> groupBytes = ReadFile(group);

  {
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // kvtcard reads them. The group files then get mode 0600, so that their content is refused and
    // not their permissions.
    std::ofstream(Path("short.keys"), std::ios::binary).write("KVTGROUP", 8);
    std::vector<char> junk(groupBytes.begin(), groupBytes.end());
    // Changes one byte and keeps the length, so the file passes the size check and fails on its
    // magic.
    junk[0] = 'X';
    std::ofstream(Path("junk.keys"), std::ios::binary).write(junk.data(), junk.size());
    std::vector<char> later(groupBytes.begin(), groupBytes.end());
    later[8] = 2;  // the version after the magic
    std::ofstream(Path("v2.keys"), std::ios::binary).write(later.data(), later.size());
    // Has the full size of a card image, so show gets as far as finding it blank, while the 3-byte
    // file is turned down as no image at all.
    std::ofstream(Path("blank.img"), std::ios::binary).write(std::string(4096, '\0').data(), 4096);
    std::ofstream(Path("small.img"), std::ios::binary).write("abc", 3);
    ::chmod(Path("short.keys").c_str(), 0600);
    ::chmod(Path("junk.keys").c_str(), 0600);
    ::chmod(Path("v2.keys").c_str(), 0600);
  }
  struct Case {
    // Set for every case, so the loose modes of the first two don't carry over into the later
    // ones.
    mode_t groupMode;  // applied to g.keys before the run
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {0640, {"issue", "--group", group, "--out", Path("x.img")}, "chmod 600"},
      {0604, {"issue", "--group", group, "--out", Path("x.img")}, "chmod 600"},
      {0600, {"issue", "--group", Path("short.keys"), "--out", Path("x.img")}, "wrong size"},
      {0600, {"issue", "--group", Path("junk.keys"), "--out", Path("x.img")}, "not a key group"},
      {0600, {"issue", "--group", Path("v2.keys"), "--out", Path("x.img")}, "unknown version"},
      {0600, {"issue", "--group", group, "--out", Path("one.img")}, "already exists"},
      {0600, {"issue", "--group", group}, "required"},
      {0600, {"issue", "--out", Path("x.img")}, "required"},
      {0600, {"issue", "--group", group, "--out", Path("x.img"), "--name", "n"}, "unknown"},
      {0600, {"issue", "--group", Path("nodir/g"), "--out", Path("x.img")}, "cannot create"},
      {0600, {"show", "--image", Path("small.img")}, "not a card image"},
      {0600, {"show", "--image", Path("missing.img")}, "cannot open"},
      {0600, {"show", "--image", Path("blank.img")}, "is blank: no key set has been written"},
      {0600, {"show"}, "required"},
  };
  for (const Case& c : cases) {
    ::chmod(group.c_str(), c.groupMode);
    CommandRun run = RunKvtcard(c.args);
    SCOPED_TRACE(run.output);
    EXPECT_NE(run.status, 0);
    // The message is checked as well as the status, since a run refused for some other reason
    // would also exit with a nonzero status.
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.says;
  }
  // One check after the loop covers all the cases that name x.img, because nothing removes the
  // file between runs.
  EXPECT_NE(::access(Path("x.img").c_str(), F_OK), 0) << "an image was made after a refusal";
  EXPECT_EQ(ReadFile(group), groupBytes);
  EXPECT_EQ(ReadFile(Path("one.img")).size(), 4096u);

  for (const char* command : {"issue", "show"}) {
    CommandRun help = RunKvtcard({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.output.find(std::string("usage: kvtcard ") + command), std::string::npos);
  }
  CommandRun top = RunKvtcard({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.output.find("issue"), std::string::npos);
  for (const char* command : {"issue", "show", "serve"}) {
    CommandRun help = RunKvtcard({command, "--help"});
    EXPECT_NE(help.output.find("Exit status: 0 "), std::string::npos) << command;
  }
  CommandRun version = RunKvtcard({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.output.rfind("kvtcard ", 0), 0u) << version.output;
}

TEST_F(IssueTest, ShowNamesBlankAndDamagedKeySets) {
  ASSERT_EQ(RunKvtcard({"issue", "--group", Path("g.keys"), "--out", Path("good.img")}).status, 0);
  const std::vector<uint8_t> good = ReadFile(Path("good.img"));
  // Writes a copy of the good image with the bytes from `from` up to but not including `to`
  // changed. XOR with 0x5a alters any byte, whatever its value, while zeroing makes the range look
  // unwritten.
  auto variant = [&](const char* name, uint32_t from, uint32_t to, bool flip) {
    std::vector<uint8_t> image = good;
    ASSERT_LE(to, image.size()) << "the issued image is short";
    for (uint32_t i = from; i < to; ++i) image[i] = flip ? image[i] ^ 0x5a : 0;
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), image.size());
  };
  variant("set2-blank.img", KeySetSize, 2 * KeySetSize, false);
  // A single changed byte inside the signed token leaves the set far from blank, so show must
  // report it as damaged.
  variant("set1-damaged.img", SignedTokenOffset + 40, SignedTokenOffset + 41, true);
  struct Case {
    const char* image;
    // One unusable set is enough for status 1, yet the other set's token must still be printed.
    int status;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {"good.img", 0, {"key set 1: identity token ", "key set 2: identity token "}},
      {"set2-blank.img", 1, {"key set 1: identity token ", "key set 2: blank"}},
      {"set1-damaged.img",
       1,
       {"key set 1: damaged: the signed token does not open", "key set 2: identity token "}},
  };
  for (const Case& c : cases) {
    CommandRun run = RunKvtcard({"show", "--image", Path(c.image)});
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.status, c.status) << c.image;
    for (const char* line : c.says) EXPECT_NE(run.output.find(line), std::string::npos) << line;
  }
}

}  // namespace
