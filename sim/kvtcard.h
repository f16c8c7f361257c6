// Subcommands of the card simulator program.
#pragma once

// A card image file is exactly the card's memory, CardMemorySize bytes.
#include "cardapi/card_protocol.h"

int RunServe(int argc, char** argv);
int RunIssue(int argc, char** argv);
int RunShow(int argc, char** argv);
