# Files in folders that other local users can write too (the temporary
# folder, the machine's port reservations), sourced by platform/local-stack,
# scripts/run and scripts/build. Another user can make any name there
# first: a link to one of this user's files (which `>` would write through),
# a FIFO (whose open never returns), a folder of theirs for this user's
# servers to run in, a pid file naming any process. So a folder is this
# user's own before anything goes into it, and a file in a shared folder is
# opened only as a regular file that this user (or root) made, reached by no
# link.

# own_folder DIR: DIR as a folder of this user's alone, made (mode 0700,
# with the folders above it) when it is missing. One that exists must be a
# folder, or a link that this user made to one, that this user owns and that
# gives no other user any right. As root the folder's group is postgres,
# with the right to pass through it alone (0710): PostgreSQL runs as that
# user, on its data below. Fails, with the reason in folder_refusal (words
# that follow the folder's name), when DIR is none of that.
own_folder() {
  local dir=$1 owner mode group kind err pg_group=""
  folder_refusal=""
  if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
    if ! err=$({ mkdir -p -- "$(dirname -- "$dir")" && mkdir -m 0700 -- "$dir"; } 2>&1) && [ ! -d "$dir" ]; then
      err=${err%%$'\n'*}
      folder_refusal="cannot be made (${err#mkdir: })"
      return 1
    fi
  fi
  if [ -L "$dir" ]; then
    owner=$(stat -c %u -- "$dir" 2>/dev/null) || owner="?"
    if [ "$owner" != "$EUID" ] && [ "$owner" != 0 ]; then
      folder_refusal="is a link that another user made (uid $owner)"
      return 1
    fi
  fi
  { read -r owner group mode kind < <(stat -L -c '%u %g %a %F' -- "$dir" 2>/dev/null); } || kind=""
  if [ "$kind" != directory ]; then
    folder_refusal="is not a folder"
    return 1
  fi
  if [ "$owner" != "$EUID" ]; then
    folder_refusal="belongs to another user (uid $owner)"
    return 1
  fi
  if ((EUID == 0)); then pg_group=$(getent group postgres 2>/dev/null | cut -d: -f3) || pg_group=""; fi
  if (((8#$mode & 8#077) != 0)) && ! [[ -n $pg_group && $group == "$pg_group" && $((8#$mode & 8#077)) == 8 ]]; then
    folder_refusal="is open to other users (mode $mode): make it this user's alone (chmod 700) or choose another"
    return 1
  fi
  if [ -n "$pg_group" ] && [[ $group != "$pg_group" || $((8#$mode & 8#077)) != 8 ]]; then
    chgrp -- "$pg_group" "$dir" && chmod 0710 -- "$dir" || {
      folder_refusal="cannot be opened to PostgreSQL's group"
      return 1
    }
  fi
  return 0
}

# Whether DIR is a shared folder in which this user's files stay this
# user's: a folder (not a link) of this user's or root's, whose other
# writers can remove or rename only their own files (the sticky bit of the
# temporary folder).
shared_folder() {
  local owner mode kind
  [ ! -L "$1" ] || return 1
  { read -r owner mode kind < <(stat -c '%u %a %F' -- "$1" 2>/dev/null); } || return 1
  [ "$kind" = directory ] && { [ "$owner" = "$EUID" ] || [ "$owner" = 0 ]; } &&
    (((8#$mode & 8#022) == 0 || (8#$mode & 8#1000) != 0))
}

# open_lock_file FILE: FILE, made when it is missing, open for reading as
# descriptor lock_fd (a flock needs no more), only when it is a regular file
# that this user or root made, reached by no link, in a shared folder as
# above: such a file nobody else can swap for another. Anything else (a
# link, a FIFO, another user's file, which its maker may swap at any time)
# fails, and nothing is left open.
open_lock_file() {
  local file=$1 owner made
  lock_fd=""
  shared_folder "$(dirname -- "$file")" || return 1
  # Made without opening the name: another user can put a FIFO or a link
  # there between a look and an open (and `>` opens a FIFO found there
  # without O_EXCL, even under noclobber, which then never returns). An
  # empty file of this user's is made apart (O_EXCL) and linked in under
  # the name, which fails when anything stands there by then.
  if [ ! -e "$file" ] && [ ! -L "$file" ]; then
    if made=$(mktemp -- "$file.XXXXXXXXXX" 2>/dev/null); then
      chmod -- "$(printf '%o' $((8#666 & ~8#$(umask))))" "$made" 2>/dev/null &&
        ln -T -- "$made" "$file" 2>/dev/null || true
      rm -f -- "$made"
    fi
  fi
  [ ! -L "$file" ] && [ -f "$file" ] || return 1
  owner=$(stat -c %u -- "$file" 2>/dev/null) || return 1
  [ "$owner" = "$EUID" ] || [ "$owner" = 0 ] || return 1
  # Read only, so that nothing is made through a link that stood there since.
  { exec {lock_fd}<"$file"; } 2>/dev/null || {
    lock_fd=""
    return 1
  }
  # What was opened is the file that was looked at.
  if [ ! -f "/dev/fd/$lock_fd" ] ||
    [ "$(stat -L -c %d:%i -- "/dev/fd/$lock_fd" 2>/dev/null)" != "$(stat -c %d:%i -- "$file" 2>/dev/null)" ]; then
    exec {lock_fd}<&-
    lock_fd=""
    return 1
  fi
}

# The ports drawn for this project's runs, stacks and tests are reserved by
# a lock on a file named after the port in this folder, shared by every
# user of the machine, held while the process that drew the port lives
# (platform/local-stack, scripts/run and tests/support take them alike): a
# port locked there is another's even before its server listens.
port_reservations=/tmp/kuv-test-ports

# reserve_port PORT: takes the reservation of PORT for this shell and what
# it starts, until they have all ended; its descriptor in reserved_fd (empty
# when there is no folder to reserve in, or none this user can trust: then
# nothing is reserved). Fails when another process holds the port, or its
# file is none this user can lock safely (the port is then left to others).
reserve_port() {
  reserved_fd=""
  [ -d "$port_reservations" ] || [ -L "$port_reservations" ] ||
    mkdir -m 1777 -- "$port_reservations" 2>/dev/null || true
  shared_folder "$port_reservations" || return 0
  open_lock_file "$port_reservations/$1" || return 1
  if ! flock -n "$lock_fd"; then
    exec {lock_fd}<&-
    return 1
  fi
  reserved_fd=$lock_fd
}
