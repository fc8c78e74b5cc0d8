# bash completion for kzsetup                              -*- shell-script -*-
#
# Installed as /usr/share/bash-completion/completions/kzsetup, where
# bash-completion loads it the first time kzsetup is completed; or source it.
# Each command's options are those its --help lists, the ones that take a
# value apart from the flags, so that the word after one is its value
# (tests/tool/test_command_line.py holds both lists to --help).

_kzsetup_commands="pack list test extract info help"

# The options of command that take no value.
_kzsetup_flags() {
  case $1 in
    pack) echo "-h --help --best --dereference --allow-no-module -q --quiet --json" ;;
    list) echo "-h --help -q --quiet --json" ;;
    test) echo "-h --help -q --quiet --json --require-signed" ;;
    extract) echo "-h --help --overwrite -q --quiet --json" ;;
    info) echo "-h --help -q --quiet --json" ;;
    help) echo "-h --help" ;;
    "") echo "-h --help --version" ;;
  esac
}

# The options of command that take a value, the next word (--entry takes
# two: a name, then a file, which is completed as any word).
_kzsetup_valued() {
  case $1 in
    pack) echo "--launcher -o --output -C --directory --further-data --level" \
               "--sign-command --sign-timeout -j --jobs --icon --product-name --company" \
               "--description --copyright --product-version --file-version --version-string" \
               "--version-language --execution-level --manifest --notice-caption --notice-text" \
               "--identity --entry" ;;
    test | info) echo "--trust" ;;
    extract) echo "-d --directory" ;;
  esac
}

_kzsetup_words() {
  mapfile -t COMPREPLY < <(compgen "$@")
}

_kzsetup() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" i at=0
  # The command is the first word that is no option: the tool's own options
  # take no value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      command=${COMP_WORDS[i]}
      at=$i
      break
    fi
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      _kzsetup_words -W "$(_kzsetup_flags "")" -- "$cur"
    else
      _kzsetup_words -W "$_kzsetup_commands" -- "$cur"
    fi
    return
  fi
  # After "--" every word is a path.
  local options=1
  for ((i = at + 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && options=0
  done
  if ((options)) && ((COMP_CWORD > at + 1)) && [[ " $(_kzsetup_valued "$command") " == *" $prev "* ]]; then
    case $prev in
      -C | -d | --directory) compopt -o filenames; _kzsetup_words -d -- "$cur" ;;
      --level) _kzsetup_words -W "0 1 2 3 4 5 6 7 8 9" -- "$cur" ;;
      --execution-level) _kzsetup_words -W "asInvoker highestAvailable requireAdministrator" -- "$cur" ;;
      --launcher | -o | --output | --further-data | --icon | --manifest | --identity | --trust)
        compopt -o filenames; _kzsetup_words -f -- "$cur" ;;
      *) COMPREPLY=() ;;
    esac
    return
  fi
  if ((options)) && [[ $cur == -* ]]; then
    _kzsetup_words -W "$(_kzsetup_flags "$command") $(_kzsetup_valued "$command")" -- "$cur"
  elif [[ $command == help ]]; then
    _kzsetup_words -W "$_kzsetup_commands" -- "$cur"
  else
    compopt -o filenames
    _kzsetup_words -f -- "$cur"
  fi
}

complete -F _kzsetup kzsetup
