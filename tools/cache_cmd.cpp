// quorcrypt cache keep|status|clear: a key cache that serves every open, and what it holds.
//
// Without a marker every open reads the card, a byte at a time; the marker is what lets opens
// load their key set from the cache instead. `keep` opens the card (which fills the cache with
// both key sets), checks the sets asked for, stores the marker and stays, so the cache outlives
// the processes that come and go; on a stop request it removes the marker and wipes the key sets
// before it ends. The cache is this user's (on POSIX the driver service keeps one per user; on
// Windows its names live in the session's namespace), so the kept keys serve that user's opens
// only.
//
// Nothing here ever shows key bytes: status shows the identity token, which every sealed message
// carries anyway.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "cardapi/keycache.h"
#include "crypto/hex.h"
#include "crypto/rsa.h"
#include "crypto/wipe.h"
#include "platform/platform.h"
#include "tools/cache_keeper.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/library_call.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

const char CacheSynopsis[] =
    "quorcrypt cache keep [--set 1|2|both] [--background] [--pid-file FILE] [-v]\n"
    "       quorcrypt cache status [-v]\n"
    "       quorcrypt cache clear [-v]";

const char CacheHelp[] =
    "The key cache is shared memory through which the processes of this user on this machine\n"
    "share the card's key sets. Every open copies the key sets it reads from the card into it,\n"
    "but loads its own from it only while the cache is kept (a marker is stored in it).\n"
    "\n"
    "  keep    open the card, fill the cache, store the marker and stay, so that every open of\n"
    "          this user loads its key set from the cache instead of reading the card; on\n"
    "          SIGTERM, SIGINT or SIGHUP (Windows: Ctrl-C, Ctrl-Break, closing the console),\n"
    "          or once the cache is cleared by another command, remove the marker, wipe the\n"
    "          key sets and end\n"
    "  status  say whether the cache is kept and which identity token each key set in it\n"
    "          yields (never key bytes); exit status 0 when kept, 1 when not\n"
    "  clear   remove the marker and wipe the key sets; opens read the card again\n"
    "\n"
    "Options of keep:\n"
    "  --set 1|2|both   the key sets that must work (yield an identity token) before the cache\n"
    "                   is kept (default both); the cache always holds both, as the card does\n"
    "  --background     return once the marker is stored and keep the cache in a process of\n"
    "                   its own\n"
    "  --pid-file FILE  write the keeper's process id to FILE, removed when it ends\n"
    "  -v, --verbose    show the library's diagnostic lines on standard error\n"
    "  -h, --help       this text\n"
    "\n"
    "keep refuses to start while the cache is kept already. While it is kept, key bytes rest in\n"
    "the shared memory, readable by this user's processes only; 'quorcrypt personalize'\n"
    "refuses to run until it is cleared. clear returns once the keeper has ended.\n"
    "\n"
    "Exit status: 0 success; 1 failure (card, key set or cache); 2 usage error.\n";

const CommandSpec KeepSpec = {
    "cache keep",
    "quorcrypt cache keep [--set 1|2|both] [--background] [--pid-file FILE] [-v]",
    CacheHelp,
    {{"set", 0, "1|2|both"},
     {"background", 0, nullptr},
     {"pid-file", 0, "FILE"},
     {"verbose", 'v', nullptr}},
    0};
const CommandSpec StatusSpec = {
    "cache status", "quorcrypt cache status [-v]", CacheHelp, {{"verbose", 'v', nullptr}}, 0};
const CommandSpec ClearSpec = {
    "cache clear", "quorcrypt cache clear [-v]", CacheHelp, {{"verbose", 'v', nullptr}}, 0};

// How often a keeper looks whether the cache is still kept.
constexpr unsigned MarkerCheckMs = 1000;

#ifdef _WIN32
const char UnusableText[] =
    "the key cache cannot be used: an object under its names is not this user's own key cache "
    "(another user's, another kind, or open to others), or the system refuses it; opens read "
    "the card and leave it alone";
#else
const char UnusableText[] =
    "the key cache cannot be used: the driver service hands out no key cache (an older "
    "service, or it cannot lock the cache in memory); opens read the card and leave it alone";
#endif
const char BusyText[] =
    "the key cache's lock is held by another process (for more than 5 s); try again";

// What the cache holds for one key set.
struct CachedSet {
  enum Kind { Token, Blank, NoToken, Unreadable } kind = Unreadable;
  uint8_t token[QUOR_TOKEN_SIZE] = {};
};

CachedSet ReadCachedSet(int set) {
  CachedSet result;
  struct Items {
    uint8_t bytes[KeySetSize];
    ~Items() { SecureWipe(bytes, sizeof bytes); }
  } items;
  if (ReadKeyCache(items.bytes, static_cast<int32_t>(KeySetBase(set)),
                   static_cast<int32_t>(KeySetSize)) != 0) {
    return result;
  }
  bool blank = true;
  for (uint8_t b : items.bytes) blank = blank && b == 0;
  if (blank) {
    result.kind = CachedSet::Blank;
    return result;
  }
  RsaPublicKey key;
  std::memcpy(&key, items.bytes + TokenKeyOffset, sizeof key);
  uint8_t token[128];
  uint32_t tokenLen = 0;
  const bool ok = RsaPublicKeyDecrypt(token, &tokenLen, items.bytes + SignedTokenOffset,
                                      SignedTokenSize, &key) == 0 &&
                  tokenLen == sizeof result.token;
  if (ok) std::memcpy(result.token, token, sizeof result.token);
  SecureWipe(&key, sizeof key);
  result.kind = ok ? CachedSet::Token : CachedSet::NoToken;
  return result;
}

std::string DescribeSet(int set, const CachedSet& cached) {
  std::string head = "key set " + std::to_string(set) + ": ";
  switch (cached.kind) {
    case CachedSet::Token:
      return head + "identity token " + HexString(cached.token, sizeof cached.token);
    case CachedSet::Blank:
      return head + "blank (not filled)";
    case CachedSet::NoToken:
      return head + "yields no identity token (damaged, or filled from a damaged card)";
    case CachedSet::Unreadable:
      break;
  }
  return head + "cannot be read";
}

// Fills and marks the service's new cache as `keep` did the old one: "" once kept, else why not.
std::string KeepAgain(const std::vector<int>& sets) {
  if (TestCacheMarker() == 0) return "it is kept by another process already";
  for (int set : sets) {
    Card card;
    int32_t rc = card.Open(set);
    if (rc != QUOR_OK) return CardOpenFailure(set, rc);
  }
  for (int set : sets) {
    CachedSet cached = ReadCachedSet(set);
    if (cached.kind != CachedSet::Token) {
      ClearKeyCache();
      return DescribeSet(set, cached);
    }
  }
  if (MarkKeyCacheFilled() != 0 || platform::CacheMarkKeeper() != 1) {
    ClearKeyCache();
    return "the marker cannot be stored in it";
  }
  return "";
}

int Keep(int argc, char** argv) {
  ParsedArgs args;
  if (int status = ParseArgs(KeepSpec, argc, argv, 3, &args); status >= 0) return status;
  std::vector<int> sets = {1, 2};
  if (const char* which = args.Value("set")) {
    if (std::strcmp(which, "1") == 0) {
      sets = {1};
    } else if (std::strcmp(which, "2") == 0) {
      sets = {2};
    } else if (std::strcmp(which, "both") != 0) {
      return UsageError(KeepSpec, std::string("--set wants 1, 2 or both, not '") + which + "'");
    }
  }
  const char* pidFile = args.Value("pid-file");
  SetLibraryVerbose(args.Has("verbose"));
  if (args.Has("background")) {
    int status = KeeperStartInBackground(argc, argv);
    if (status >= 0) return status;
  }
  // From here a stop request waits until the cache is wiped.
  KeeperHoldStops();

  switch (TestCacheMarker()) {
    case 0:
      return Fail(
          "the key cache is kept already ('quorcrypt cache status'); stop its keeper or run "
          "'quorcrypt cache clear' first");
    case CacheMarkerBusy:
      return Fail(BusyText);
    case CacheMarkerUnusable:
      return Fail(UnusableText);
    default:
      break;
  }
  // Without a marker the open reads the card and writes both key sets into the cache.
  for (int set : sets) {
    Card card;
    int32_t rc = card.Open(set);
    if (rc != QUOR_OK) return Fail(CardOpenFailure(set, rc) + "; the cache is not kept");
  }
  std::string line = "key cache kept";
  for (int set : sets) {
    CachedSet cached = ReadCachedSet(set);
    if (cached.kind != CachedSet::Token) {
      ClearKeyCache();
      return Fail("the cache is not kept: " + DescribeSet(set, cached));
    }
    line += "; " + DescribeSet(set, cached);
  }
  if (MarkKeyCacheFilled() != 0) {
    ClearKeyCache();
    return Fail("the marker cannot be stored in the key cache; the cache is not kept");
  }
  if (platform::CacheMarkKeeper() != 1) {
    ClearKeyCache();
    return Fail(
        "the driver service does not count this process as the cache's keeper; the "
        "cache is not kept");
  }
  if (!KeeperReady(line + "\n", pidFile)) {
    ClearKeyCache();
    return ExitFailure;
  }
  // A stop request, or the marker gone (cleared by another command): the keeper's work is over.
  // A cache that went with its service (stopped, restarted, another card served there) is
  // replaced by the service's new one, which is kept in turn; the keeper ends when it cannot be.
  std::string stop;
  while (stop.empty()) {
    stop = KeeperWaitForStop(MarkerCheckMs);
    if (!stop.empty()) break;
    if (platform::CacheRegionUnchanged() != 1) {
      const std::string why = KeepAgain(sets);
      if (!why.empty()) {
        KeeperRemovePidFile(pidFile);
        return Fail(
            "the driver service's key cache went away (the service stopped or "
            "restarted), and its new one cannot be kept: " +
            why);
      }
      std::fprintf(stderr,
                   "quorcrypt: the driver service's key cache was replaced (the service "
                   "restarted); the new one is kept\n");
      continue;
    }
    if (TestCacheMarker() == 1) stop = "the cache cleared by another command";
  }
  const int32_t cleared = ClearKeyCache();
  KeeperRemovePidFile(pidFile);
  if (cleared != 0) {
    return Fail("stopped by " + stop + ", but the key cache could not be wiped (code " +
                std::to_string(cleared) + "); it ends with the last process that uses it");
  }
  std::printf("key cache cleared on %s: marker removed, key sets wiped\n", stop.c_str());
  return ExitOk;
}

int Status(int argc, char** argv) {
  ParsedArgs args;
  if (int status = ParseArgs(StatusSpec, argc, argv, 3, &args); status >= 0) return status;
  switch (TestCacheMarker()) {
    case 0:
      std::printf(
          "kept: the marker is present, and opens of this user load their key set from "
          "the cache\n");
      break;
    case 1:
      std::printf("not kept: no marker, so every open reads the card\n");
      break;
    case CacheMarkerBusy:
      return Fail(BusyText);
    default:
      return Fail(UnusableText);
  }
  bool kept = TestCacheMarker() == 0;
  for (int set = 1; set <= 2; ++set) {
    std::printf("%s\n", DescribeSet(set, ReadCachedSet(set)).c_str());
  }
  std::fflush(stdout);
  return kept ? ExitOk : ExitFailure;
}

int Clear(int argc, char** argv) {
  ParsedArgs args;
  if (int status = ParseArgs(ClearSpec, argc, argv, 3, &args); status >= 0) return status;
  switch (ClearKeyCache()) {
    case 0:
      break;
    case QuorErrCacheBusy:
      return Fail(BusyText);
    case QuorErrCacheUnusable:
      return Fail(UnusableText);
    default:
      return Fail("the key cache cannot be cleared");
  }
  // The keeper sees the marker gone within its check and ends; clear returns after it.
  if (!KeeperAwaitEnd(10 * MarkerCheckMs)) {
    return Fail("key cache cleared, but its keeper has not ended within " +
                std::to_string(10 * MarkerCheckMs / 1000) + " s (stopped?)");
  }
  std::printf("key cache cleared: marker removed, key sets wiped; opens read the card\n");
  return ExitOk;
}

}  // namespace

bool KeyCacheIsKept() { return TestCacheMarker() == 0; }

int RunCache(int argc, char** argv) {
  const std::string action = argc > 2 ? argv[2] : "";
  if (action == "keep") return Keep(argc, argv);
  if (action == "status") return Status(argc, argv);
  if (action == "clear") return Clear(argc, argv);
  if (action == "-h" || action == "--help") {
    std::printf("usage: %s\n\n%s", CacheSynopsis, CacheHelp);
    return ExitOk;
  }
  std::fprintf(stderr,
               "quorcrypt cache: wants keep, status or clear%s%s%s\nusage: %s\n"
               "Try 'quorcrypt cache --help'.\n",
               action.empty() ? "" : ", not '", action.c_str(), action.empty() ? "" : "'",
               CacheSynopsis);
  return ExitUsage;
}
