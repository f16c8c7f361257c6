#!/bin/sh
# The bash completion of quorcrypt as a user gets it: installed with the tools, found and loaded
# by bash-completion on first use, completing commands, key sets and files, and offering for each
# command exactly the options its --help lists.
#   completion_test.sh BUILD_DIR
set -eu
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quor-completion.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() { echo "completion test: $*" >&2; exit 1; }

cmake --install "$BUILD" --component tools --prefix "$WORK/prefix" >/dev/null
[ -f "$WORK/prefix/share/bash-completion/completions/quorcrypt" ] ||
  fail "not installed to share/bash-completion/completions"
touch "$WORK/file.sealed" "$WORK/file.txt"
mkdir "$WORK/folder"

# complete WORDS...: the candidates bash-completion's loader gives for the last word, one a line.
complete_words() {
  XDG_DATA_DIRS="$WORK/prefix/share" bash --norc --noprofile -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader quorcrypt
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _quorcrypt quorcrypt "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' quorcrypt "$@"
}

spec=$(XDG_DATA_DIRS="$WORK/prefix/share" bash --norc --noprofile -c '
  . /usr/share/bash-completion/bash_completion
  _completion_loader quorcrypt
  complete -p quorcrypt')
[ "$spec" = "complete -F _quorcrypt quorcrypt" ] || fail "complete -p quorcrypt: $spec"

# WORDS | expected candidates (space-separated, sorted).
while IFS='|' read -r words expected; do
  # shellcheck disable=SC2086
  set -- $words
  # A trailing space: the word being completed is empty.
  [ "${words% }" = "$words" ] || set -- "$@" ""
  got=$(complete_words "$@" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$expected" ] || fail "quorcrypt completes '$words' to '$got', not '$expected'"
done <<TABLE
quorcrypt se|seal
quorcrypt p|personalize
quorcrypt help c|cache
quorcrypt cache |clear keep status
quorcrypt seal --set |1 2
quorcrypt open --stream --set 2|2
quorcrypt cache keep --set |1 2 both
quorcrypt personalize --port-base 0x3|0x340 0x360
quorcrypt open $WORK/file.s|$WORK/file.sealed
quorcrypt seal --stream $WORK/f|$WORK/file.sealed $WORK/file.txt $WORK/folder
quorcrypt personalize --key-file $WORK/fo|$WORK/folder
quorcrypt open --from-file $WORK/file.t|$WORK/file.txt
quorcrypt seal -o $WORK/fi|$WORK/file.sealed $WORK/file.txt
TABLE

# Each command's options are those its help lists (its option lines: two spaces, then '-'; the
# cache's help lists those of keep, the others take -v and -h alone).
options_of_help() {
  "$BUILD/quorcrypt" "$@" --help | sed -n 's/^  \(-[^ ].*\)/\1/p' | grep -oE '(^|[ ,])--?[a-z][a-z-]*' |
    tr -d ' ,' | sort -u
}
for command in "seal" "open" "seal --stream" "open --stream" "info" "personalize" "cache keep"; do
  # shellcheck disable=SC2086
  want=$(options_of_help $command | tr '\n' ' ')
  # shellcheck disable=SC2086
  got=$(complete_words quorcrypt $command - | sort -u | tr '\n' ' ')
  [ -n "$want" ] && [ "$got" = "$want" ] ||
    fail "'quorcrypt $command -' completes to '$got'; its help lists '$want'"
done
# Every option a command's help lists is in its usage line (but -h, --help and the short forms)
# and is one the command takes.
for command in "seal" "open" "seal --stream" "open --stream" "info" "personalize" "cache keep"; do
  # shellcheck disable=SC2086
  help=$("$BUILD/quorcrypt" $command --help)
  usage=$(printf '%s\n' "$help" | sed -n '1,/^$/p')
  # shellcheck disable=SC2086
  for option in $(options_of_help $command | grep -- '^--' | grep -vx -- '--help'); do
    short=$(printf '%s\n' "$help" | grep -oE -- "-[a-z], $option" | cut -c1-2)
    # --stream selects the streamed form, whose own usage line holds it.
    [ "$option" = --stream ] && usage="$usage --stream"
    case $usage in
      *"$option"*) ;;
      *"[$short "* | *"[$short]"*) [ -n "$short" ] || fail "no short form" ;;
      *) fail "'quorcrypt $command' lists $option in its help but not in its usage line" ;;
    esac
    # shellcheck disable=SC2086
    # No card is reached: whatever the option would do stops there.
    if KVTDEV_SOCKET="$WORK/no.sock" "$BUILD/quorcrypt" $command "$option" 2>&1 </dev/null |
      grep -q "unknown option"; then
      fail "'quorcrypt $command' lists $option but does not take it"
    fi
  done
done
echo "completion test: loaded by bash-completion; commands, values, files and every option"
