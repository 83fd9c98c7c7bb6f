# What the benchmark scripts share; sourced from the checkout's root.

# Installs the Debian packages of the programs that are missing: arguments "program:package".
install_missing_programs() {
  local missing=() program
  for program in "$@"; do
    command -v "${program%%:*}" >/dev/null || missing+=("${program#*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Without --node among the script's arguments, builds the named targets of this tree; true when it
# did, so the caller adds the built binaries to its arguments.
build_unless_given_node() {
  local given="$1"
  shift
  [[ " $given " == *" --node "* ]] && return 1
  scripts/build.sh release -j3 "$@" >/dev/null
}
