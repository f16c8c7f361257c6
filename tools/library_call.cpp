#include "tools/library_call.h"

#include <cstdio>

#include "tools/code_texts.h"
#include "tools/device_texts.h"

namespace {

bool g_verbose = false;

}  // namespace

void SetLibraryVerbose(bool verbose) { g_verbose = verbose; }

void ShowLibraryLines(const std::string& text) {
  if (!g_verbose) return;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, and a last line without a line end is still shown: "a\n\nb" gives a
    // and b.
    if (end > start) {
      std::fprintf(stderr, "quorcrypt: library: %s\n", text.substr(start, end - start).c_str());
    }
    start = end + 1;
  }
}

Card::~Card() {
  // Open stored the set, so the handle goes back to the same one of the two interfaces.
  if (open) Library([&] { return (set == 2 ? N_QuorCloseCardV21 : QuorCloseCardV21)(handle); });
}

int32_t Card::Open(int which) {
  set = which;
  int32_t rc = Library([&] { return (set == 2 ? N_QuorOpenCardV21 : QuorOpenCardV21)(handle); });
  open = true;  // the handle is written whatever the result, and must be closed
  return rc;
}

std::string CardOpenFailure(int set, int32_t rc) {
  std::string head = "cannot open key set " + std::to_string(set) + " of the card: ";
  if (rc == QUOR_ERR_DEVICE)
    return head + QuorCodeMeaning(rc) + ": " + DeviceFailureReasonAndRemedy();
  const std::string reason = DeviceFailureReason();
  if (!reason.empty())
    return head + reason + " (code " + std::to_string(rc) + ": " + QuorCodeMeaning(rc) + ")";
  return head + QuorCodeMeaning(rc) + " (code " + std::to_string(rc) + ")";
}
