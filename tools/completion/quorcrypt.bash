# bash completion of quorcrypt: commands, their options, key sets, port bases and file names.
# Installed where bash-completion loads it on first use (share/bash-completion/completions).
# It keeps to COMP_WORDS, compgen and complete alone, so it needs none of bash-completion's
# helpers. The options of each command are those its --help lists (a test holds them together).

_quorcrypt() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command=${COMP_WORDS[1]} sub=${COMP_WORDS[2]} stream="" word opts=""
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "seal open info personalize cache help --help --version" -- "$cur"))
    return
  fi
  for word in "${COMP_WORDS[@]:2}"; do
    [ "$word" = --stream ] && stream=yes
  done
  # The value of the option before the cursor.
  case $prev in
    --set)
      if [ "$command" = cache ]; then opts="1 2 both"; else opts="1 2"; fi
      COMPREPLY=($(compgen -W "$opts" -- "$cur"))
      return ;;
    --port-base)
      COMPREPLY=($(compgen -W "0x240 0x260 0x340 0x360" -- "$cur"))
      return ;;
    --wrap | --identity | --from)
      return ;;  # a number, a text or a token: nothing to offer
    --key-file | --from-file | --pid-file | -o | --output)
      _quorcrypt_files
      return ;;
  esac
  case $command in
    seal)
      if [ -n "$stream" ]; then
        opts="--stream --text --set -o --output --force-tty -v --verbose -h --help"
      else
        opts="--set --wrap --stream -o --output -v --verbose -h --help"
      fi ;;
    open)
      if [ -n "$stream" ]; then
        opts="--stream --text --set --from --from-file -o --output --force-tty -v --verbose -h --help"
      else
        opts="--set --from --from-file --stream -o --output --force-tty -v --verbose -h --help"
      fi ;;
    info)
      opts="-v --verbose -h --help" ;;
    personalize)
      opts="--identity --allow-empty --key-file --yes --port-base -v --verbose -h --help" ;;
    cache)
      if [ "$COMP_CWORD" -eq 2 ]; then
        COMPREPLY=($(compgen -W "keep status clear" -- "$cur"))
        return
      fi
      case $sub in
        keep) opts="--set --background --pid-file -v --verbose -h --help" ;;
        status | clear) opts="-v --verbose -h --help" ;;
      esac ;;
    help)
      if [ "$COMP_CWORD" -eq 2 ]; then
        COMPREPLY=($(compgen -W "seal open info personalize cache" -- "$cur"))
      fi
      return ;;
    *)
      return ;;
  esac
  case $cur in
    -*) COMPREPLY=($(compgen -W "$opts" -- "$cur")) ;;
    *)
      case $command in
        seal | open) _quorcrypt_files ;;
      esac ;;
  esac
}

# File names (IN, OUT, key files), with directories to descend into.
_quorcrypt_files() {
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null || true
}

complete -F _quorcrypt quorcrypt
