// `quorcrypt info`: which card the driver answers for, and whether each key set works.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/device_texts.h"
#include "tools/library_call.h"
#include "tools/progress.h"
#include "tools/sealed_text.h"
#include "tools/whole_message.h"

namespace {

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

}  // namespace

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
      const std::string reason = rc == QUOR_ERR_DEVICE ? "" : DeviceFailureReason();
      if (reason.empty()) {
        std::printf("key set %d: the card does not answer: %s (code %d)\n", set,
                    QuorCodeMeaning(rc), rc);
      } else {
        std::printf("key set %d: the card does not answer: %s (code %d: %s)\n", set, reason.c_str(),
                    rc, QuorCodeMeaning(rc));
      }
      if (rc == QUOR_ERR_DEVICE)
        std::fprintf(stderr, "quorcrypt: %s\n", DeviceFailureReasonAndRemedy().c_str());
      ++failures;
      if (rc == QUOR_ERR_DEVICE) break;  // the other key set is behind the same device
      continue;
    }
    // The identity token travels in every sealed message: seal an empty one and open it.
    std::vector<uint8_t> sealed, none;
    rc = Seal(card, none, &sealed);
    Progress quiet;
    Opened opened;
    if (rc == QUOR_OK) {
      TextShape shape = CheckSealedText(sealed.data(), sealed.size());
      opened = OpenText(card, sealed, shape, &quiet);
    }
    if (rc != QUOR_OK || opened.kind != Opened::Ok) {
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
