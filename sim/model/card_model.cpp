#include "sim/model/card_model.h"

#include "crypto/wipe.h"

namespace {

// The reply word carries the command's high byte above the data byte, so a host that forgets
// to keep only the low byte sees the difference.
constexpr uint16_t ReplyHighByte = CMD_READ;

bool IsCommand(uint16_t word) {
  uint16_t kind = word & 0xFF00;
  return kind == CMD_READ || kind == CMD_WRITE;
}

}  // namespace

CardModel::CardModel(int latency) : latency_(latency < 0 ? 0 : latency) {}

CardModel::~CardModel() { SecureWipe(memory_, sizeof memory_); }

void CardModel::ResetMailbox() {
  outFull_ = inFull_ = false;
  outWord_ = inWord_ = 0;
  outPollsLeft_ = replyPollsLeft_ = 0;
  pendingCommands_.clear();
  replies_.clear();
}

bool CardModel::ReadRegister(uint16_t offset, uint16_t* value) {
  bool ok = true;
  switch (offset) {
    case REG_STATUS_OUT:
      ok = Poll();
      *value = outFull_ ? MAILBOX_FULL_BIT : 0;
      break;
    case REG_STATUS_IN:
      ok = Poll();
      *value = inFull_ ? MAILBOX_FULL_BIT : 0;
      break;
    case REG_IN_MAILBOX:
      // Reading the incoming mailbox takes the reply; an empty mailbox still shows the last one.
      *value = inWord_;
      if (inFull_) {
        inFull_ = false;
        replyPollsLeft_ = latency_;
        PostReplyIfDue();
      }
      break;
    case REG_OUT_MAILBOX:
      *value = outWord_;
      break;
    default:
      *value = 0xFFFF;
      break;
  }
  return ok;
}

bool CardModel::WriteRegister(uint16_t offset, uint16_t value) {
  if (offset != REG_OUT_MAILBOX) return true;
  // A word written before the card took the previous one replaces it, as in the controller's
  // mailbox register; a host that waits for the mailbox to be free never does this.
  outWord_ = value;
  outFull_ = true;
  outPollsLeft_ = latency_;
  if (latency_ == 0 && !faults.neverTakeWord) return TakeOutWord();
  return true;
}

bool CardModel::Poll() {
  // The reply half moves first so that a reply produced by this very poll still waits its
  // full number of polls.
  if (!inFull_ && !replies_.empty()) {
    if (replyPollsLeft_ == 0) {
      PostReplyIfDue();
    } else {
      --replyPollsLeft_;
    }
  }
  if (outFull_ && !faults.neverTakeWord) {
    if (outPollsLeft_ == 0) return TakeOutWord();
    --outPollsLeft_;
  }
  return true;
}

bool CardModel::TakeOutWord() {
  outFull_ = false;
  uint16_t word = outWord_;
  if (IsCommand(word)) {
    if (pendingCommands_.size() >= QueueLimit) pendingCommands_.pop_front();
    pendingCommands_.push_back(word);
    return true;
  }
  // Neither a command nor an address, or an address with no command before it: ignored.
  if (word >= CardMemorySize || pendingCommands_.empty()) return true;
  uint16_t command = pendingCommands_.front();
  pendingCommands_.pop_front();
  if ((command & 0xFF00) == CMD_READ) {
    if (!faults.neverAnswer) QueueReply(static_cast<uint16_t>(ReplyHighByte | memory_[word]));
    return true;
  }
  return Store(word, static_cast<uint8_t>(command & 0xFF));
}

bool CardModel::Store(uint16_t address, uint8_t value) {
  if (address >= CardMemorySize) return false;
  if (storeHook_ != nullptr && !storeHook_(storeContext_, address, value)) return false;
  memory_[address] = value;
  return true;
}

void CardModel::QueueReply(uint16_t word) {
  if (replies_.size() >= QueueLimit) replies_.pop_front();
  replies_.push_back(word);
  if (!inFull_ && replies_.size() == 1) replyPollsLeft_ = latency_;
  PostReplyIfDue();
}

void CardModel::PostReplyIfDue() {
  if (inFull_ || replies_.empty() || replyPollsLeft_ != 0) return;
  inWord_ = replies_.front();
  replies_.pop_front();
  inFull_ = true;
}
