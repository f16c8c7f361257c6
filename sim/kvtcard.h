// Subcommands of the card simulator program.
#pragma once

int RunServe(int argc, char** argv);
int RunIssue(int argc, char** argv);
int RunShow(int argc, char** argv);

// Card images are exactly the card's memory.
constexpr long CardImageSize = 4096;
