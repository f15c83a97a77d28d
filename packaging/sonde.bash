# bash completion for sonde: commands, then options.
_sonde() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -f | --file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -b | --bus | -t | --timeout | -c | --concurrency | --send[123] | --expect[123] | --payload) return ;;
  esac
  local command= w
  for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $w in tcp | udp | netbios | send | call) command=$w ;; esac
  done
  local options="-b --bus -t --timeout -c --concurrency -f --file -j --json -a --all -v --verbose -q --quiet -6 --no-progress --version -h --help"
  case $command in
    tcp) options+=" --send1 --expect1 --send2 --expect2 --send3 --expect3 --skip-first-expect --no-initial-send" ;;
    udp) options+=" --send1 --expect1 --send2 --expect2 --send3 --expect3" ;;
    send) options+=" --payload" ;;
  esac
  if [[ -z $command && $cur != -* ]]; then
    COMPREPLY=($(compgen -W "tcp udp netbios send call" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  fi
}
complete -F _sonde sonde
