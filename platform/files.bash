# Files in folders that other local users can write too (the temporary
# folder, the machine's port reservations), sourced by platform/local-stack,
# scripts/run and scripts/build. Another user can make any name there
# first: a link to one of this user's files (which `>` would write through),
# a FIFO (whose open never returns), a folder of theirs for this user's
# servers to run in, a pid file naming any process. So a folder is this
# user's own before anything goes into it, and a file in a shared folder is
# opened only as a regular file that this user (or root) made, reached by no
# link.

# trusted_path FOLDER: whether FOLDER (an absolute path with no link in it,
# as `pwd -P` gives it) and every folder above it leave what they hold to
# this user: each a folder (not a link) of this user's or root's that no
# other user can write, or whose other writers can remove or rename only
# their own files (the sticky bit of the temporary folder). Whoever can
# write a folder above a file can rename the folder on the way to it and
# put one of their own in its place, as ssh knows when it checks the path
# of a key. When one is not so, untrusted names it and untrusted_why says
# why (words that follow its name), and untrusted_mend, when a command
# mends it, that command.
trusted_path() {
  local path=$1 part owner mode kind i
  local -a folders=(/) parts
  untrusted="" untrusted_why="" untrusted_mend=""
  [[ $path == /* ]] || {
    untrusted=$path untrusted_why="is not an absolute path"
    return 1
  }
  # Read whole: a line break is a character of a name like any other.
  IFS=/ read -r -d '' -a parts < <(printf '%s' "${path#/}") || true
  part=""
  for i in "${parts[@]}"; do
    [ -n "$i" ] || continue
    part=$part/$i
    folders+=("$part")
  done
  # One look for them all, top down (without following links).
  local -a looks=()
  local group
  mapfile -t looks < <(stat -c '%u %g %a %F' -- "${folders[@]}" 2>/dev/null)
  for i in "${!folders[@]}"; do
    part=${folders[$i]}
    read -r owner group mode kind <<<"${looks[$i]:-}"
    if [ "${kind:-}" != directory ]; then
      untrusted=$part
      if [ -L "$part" ]; then untrusted_why="is a link"; else untrusted_why="is not a folder"; fi
      return 1
    fi
    if [ "$owner" != "$EUID" ] && [ "$owner" != 0 ]; then
      untrusted=$part untrusted_why="belongs to another user (uid $owner)"
      return 1
    fi
    # Written by its group alone, a user's private group is no other user.
    if (((8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0)) &&
      { (((8#$mode & 8#002) != 0)) || ! private_group "$owner" "$group"; }; then
      untrusted=$part untrusted_why="can be written by other users (mode $mode)"
      (((8#$mode & 8#002) == 0)) || return 1
      untrusted_mend="make it its owner's alone (chmod g-w $(printf '%q' "$part"))"
      case ${group_why:-} in
        names)
          untrusted_why="can be written by its group (mode $mode), and the name service may give that group to users that no file lists (/etc/nsswitch.conf takes users or groups from more than files)"
          untrusted_mend="$untrusted_mend, or take users and groups from files alone (passwd: files and group: files in /etc/nsswitch.conf)" ;;
        unread)
          untrusted_why="can be written by its group (mode $mode), and only /etc/gshadow, which this user cannot read, tells whether other users may take that group" ;;
        joined)
          untrusted_why="can be written by its group (mode $mode), and /etc/gshadow lets other users take that group (a member, an administrator or a password of it)" ;;
        *) untrusted_mend="" ;;
      esac
      return 1
    fi
  done
  return 0
}

# Whether no user but $1 can hold group $2 (a user's private group, as
# umask 002 setups give each user's folders mode 2775): the group named
# after that user, its gid in that one entry, with no member but the user,
# and no other user with it as their own. The kernel gives a gid to every
# member of every entry of it (a second entry of the gid, as `groupadd -o`
# makes and split groups have), and to whoever a directory service names,
# listed or not: only a machine whose users and groups come from its files
# alone can tell that nobody else has it, and a look that fails tells
# nothing. And newgrp gives the group, without a password, to a member that
# /etc/gshadow alone lists, and to whoever knows a password it holds for
# the group: its one entry of the group lists no member, no administrator
# (who can make members) and no password, or others may have it, and so
# may they when it cannot be read (by any user but root). Else others may.
# When others may, group_why tells why, where it is a file's word that no
# look at group's entry shows: "names" (the name service's settings, when
# they are all that keeps the group from being private: the mend that
# takes users and groups from the files alone would then make it so),
# "unread" (/etc/gshadow cannot be read), "joined" (its entry there).
private_group() {
  local users groups name files_alone=1
  group_why=""
  names_from_files_alone || files_alone=0
  users=$(getent passwd 2>/dev/null) || return 1
  groups=$(getent group 2>/dev/null) || return 1
  name=$(awk -F: -v u="$1" -v g="$2" '
    FILENAME == ARGV[1] {
      if ($3 == u && name == "") name = $1
      if ($4 == g && $3 != u) others = 1
      next
    }
    $3 == g { entries++; group = $1; members = $4 }
    END {
      if (name == "" || others || entries != 1 || group != name) exit 1
      if (members != "" && members != name) exit 1
      print name
    }' <(printf '%s\n' "$users") <(printf '%s\n' "$groups") 2>/dev/null) || return 1
  [ -r /etc/gshadow ] || {
    group_why=unread
    return 1
  }
  awk -F: -v n="$name" '
    $1 == n {
      entries++
      if (!($2 == "" || $2 ~ /^[!*]/) || ($3 != "" && $3 != n) || ($4 != "" && $4 != n)) joined = 1
    }
    END { exit !(entries == 1 && !joined) }' /etc/gshadow 2>/dev/null || {
    group_why=joined
    return 1
  }
  ((files_alone)) || {
    group_why=names
    return 1
  }
}

# Whether the machine's users and groups come from its files alone: the
# passwd and group lines of the name service's settings (and initgroups',
# which gives users their groups at login, when it has one) say `files`
# and nothing else. Any other source (a directory service, the users a
# service manager makes as it goes, compat's +/- entries) can give a user
# a group that no file shows; settings that cannot be read, or that say
# nothing of passwd or group, tell no more than those.
names_from_files_alone() {
  local line db
  local -a sources
  local -A said=()
  [ -f /etc/nsswitch.conf ] && [ -r /etc/nsswitch.conf ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    [[ $line =~ ^[[:space:]]*(passwd|group|initgroups)[[:space:]]*:(.*)$ ]] || continue
    db=${BASH_REMATCH[1]}
    read -r -a sources <<<"${BASH_REMATCH[2]}"
    [ "${#sources[@]}" = 1 ] && [ "${sources[0]}" = files ] || return 1
    said[$db]=1
  done </etc/nsswitch.conf
  [ -n "${said[passwd]:-}" ] && [ -n "${said[group]:-}" ]
}

# own_folder DIR: DIR as a folder of this user's alone, made (mode 0700,
# with the folders above it) when it is missing, its physical path in
# owned_dir: only that path is used from then on, so that no link on the
# way to it that another user could swap leads anywhere else later. One
# that exists must be a folder, or a link that this user made to one, that
# this user owns and that gives no other user any right. As root the
# folder's group is postgres, with the right to pass through it alone
# (0710): PostgreSQL runs as that user, on its data below; an existing
# folder that is changed so is told in folder_note. Every folder above it
# must be trusted (trusted_path), or another user could swap it after
# this check. Fails, with the reason in folder_refusal (words that follow
# the folder's name) and, when a command mends it, that command in
# folder_mend, when DIR is none of that.
own_folder() {
  local dir=$1 owner mode group kind err pg_group="" base parent name phys made=0
  folder_refusal="" folder_mend="" folder_note="" owned_dir=""
  [[ $dir == /* ]] || dir=$PWD/$dir
  while [[ $dir == */ && $dir != / ]]; do dir=${dir%/}; done
  if [ -L "$dir" ]; then
    owner=$(stat -c %u -- "$dir" 2>/dev/null) || owner="?"
    if [ "$owner" != "$EUID" ] && [ "$owner" != 0 ]; then
      folder_refusal="is a link that another user made (uid $owner)"
      return 1
    fi
  fi
  # The part of the path above it that exists, as a physical path, is
  # trusted before anything is made or looked at in it.
  parent=$(dirname -- "$dir") name=${dir##*/}
  base=$parent
  while [ ! -e "$base" ] && [ ! -L "$base" ]; do base=$(dirname -- "$base"); done
  if ! phys=$(cd -P -- "$base" 2>/dev/null && pwd -P); then
    # Told with the look's own error: nothing is made on a path that was
    # not looked at (a name there may lead anywhere by now).
    err=$(cd -P -- "$base" 2>&1 >/dev/null) || true
    err=${err%%$'\n'*}
    err=${err##*cd: }
    folder_refusal="cannot be made (${err:-$base changed while it was looked at})"
    return 1
  fi
  if ! trusted_path "$phys"; then
    folder_refusal="is inside $untrusted, which $untrusted_why" folder_mend=$untrusted_mend
    return 1
  fi
  # As root, the part that exists is passed by PostgreSQL, or nothing is
  # made in it (a refusal leaves no folder behind).
  local way_mode=$((8#755 & ~8#$(umask)))
  if ((EUID == 0)) && getent group postgres >/dev/null 2>&1; then
    postgres_passes "$phys" || return 1
    # And so are the folders made on the way, whatever the umask (077 or
    # 027 would close them to PostgreSQL, which the check below refuses).
    way_mode=$((way_mode | 8#711))
  fi
  # Made below the physical path looked at, one folder at a time, each
  # trusted before anything is made in it: a folder of the way that
  # another user made first, or a link put there, is never made into.
  local at=$phys part
  local -a way=()
  IFS=/ read -r -d '' -a way < <(printf '%s' "${parent#"$base"}") || true
  for part in "${way[@]}"; do
    [ -n "$part" ] || continue
    at=${at%/}/$part
    # Writable by this user alone whatever the umask (002 gives a user's
    # folders to their group), or the check below would refuse its own.
    if [ ! -e "$at" ] && [ ! -L "$at" ] && ! err=$(mkdir -m "$(printf '%o' "$way_mode")" -- "$at" 2>&1) &&
      [ ! -d "$at" ]; then
      err=${err%%$'\n'*}
      folder_refusal="cannot be made (${err#mkdir: })"
      return 1
    fi
    if ! trusted_path "$at"; then
      folder_refusal="is inside $untrusted, which $untrusted_why" folder_mend=$untrusted_mend
      return 1
    fi
  done
  parent=$at
  if [ "$name" != "" ] && [ ! -e "$parent/$name" ] && [ ! -L "$parent/$name" ]; then
    if ! err=$(mkdir -m 0700 -- "${parent%/}/$name" 2>&1) && [ ! -d "$parent/$name" ]; then
      err=${err%%$'\n'*}
      folder_refusal="cannot be made (${err#mkdir: })"
      return 1
    fi
    [ -n "$err" ] || made=1
  fi
  if ! phys=$(cd -P -- "$parent/$name" 2>/dev/null && pwd -P); then
    # Told by what it is: a folder of another user's that this user cannot
    # enter (root's 0710 stack folder, to a plain user) is no "not a folder".
    { read -r owner mode kind < <(stat -L -c '%u %a %F' -- "$parent/$name" 2>/dev/null); } || kind=""
    if [ "$kind" != directory ]; then
      folder_refusal="is not a folder"
    elif [ "$owner" != "$EUID" ]; then
      folder_refusal="belongs to another user (uid $owner)"
    else
      folder_refusal="cannot be entered (mode $mode)"
    fi
    return 1
  fi
  # Every folder above it, as it is now (a link to it leads elsewhere, and
  # another user may have made a folder just made first, in a sticky one).
  if [ "$phys" != / ] && ! trusted_path "$(dirname -- "$phys")"; then
    folder_refusal="is inside $untrusted, which $untrusted_why" folder_mend=$untrusted_mend
    return 1
  fi
  { read -r owner group mode kind < <(stat -c '%u %g %a %F' -- "$phys" 2>/dev/null); } || kind=""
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
    # (As the scripts before made every stack folder: mode 0755.)
    folder_refusal="is open to other users (mode $mode)"
    folder_mend="make it this user's alone (chmod 700 $(printf '%q' "$phys"))"
    return 1
  fi
  # PostgreSQL, which runs as user postgres, must pass every folder above
  # it: told now, naming the folder that closes its way, before anything
  # starts (a home folder of mode 0750, root's own 0700 /root).
  if [ -n "$pg_group" ] && ! postgres_passes "$(dirname -- "$phys")"; then return 1; fi
  if [ -n "$pg_group" ] && [[ $group != "$pg_group" || $((8#$mode & 8#077)) != 8 ]]; then
    chgrp -- "$pg_group" "$phys" && chmod 0710 -- "$phys" || {
      folder_refusal="cannot be opened to PostgreSQL's group"
      return 1
    }
    ((made)) || folder_note="is now of group postgres with mode 710, so that PostgreSQL, which runs as that user, reaches its data"
  fi
  owned_dir=$phys
  return 0
}

# Whether user postgres (PostgreSQL runs as that user, for root) can pass
# folder $1 and every folder above it; else folder_refusal names the first
# that closes its way (a home folder of mode 0750, root's own 0700 /root).
postgres_passes() {
  local closed="" above=$1
  local -a way_down=("$1")
  while [ "$above" != / ]; do
    above=$(dirname -- "$above")
    way_down=("$above" "${way_down[@]}")
  done
  closed=$(runuser -u postgres -- bash -c 'for f; do [ -x "$f" ] || { echo "$f"; break; }; done' _ "${way_down[@]}" \
    2>/dev/null) || closed=""
  [ -n "$closed" ] || return 0
  folder_refusal="is inside $closed, which PostgreSQL (run as user postgres) cannot pass (mode $(stat -c %a -- "$closed"))"
  return 1
}

# Whether the folder name $1 can go into the stack servers' settings and
# command lines (redis.conf, zoo.cfg, pg_ctl's shell command) and into the
# export lines of `local-stack env`: spaces are quoted there, but a quote,
# a backslash, a dollar sign or a back-quote would change what those say,
# ZooKeeper reads its settings and paths as plain ASCII, and a line break
# or a tab ends a line or a word of them. Those characters, for the line
# that refuses such a name: folder_name_chars.
folder_name_chars='a double quote, a dollar sign, a back-quote, a backslash, or a control or non-ASCII character'
folder_name_fits() {
  local LC_ALL=C
  case "$1" in
    *[!\ -~]* | *[\"\$\`\\]*) return 1 ;;
  esac
  return 0
}

# Whether DIR is a shared folder in which this user's files stay this
# user's: a folder (not a link) of this user's or root's, whose other
# writers can remove or rename only their own files (the sticky bit of the
# temporary folder), below folders that are all so too (trusted_path).
shared_folder() {
  local phys
  [ ! -L "$1" ] || return 1
  phys=$(cd -P -- "$1" 2>/dev/null && pwd -P) || return 1
  trusted_path "$phys"
}

# open_lock_file FILE: FILE, made when it is missing, open for reading as
# descriptor lock_fd (a flock needs no more), only when it is a regular file
# that this user or root made, reached by no link, in a shared folder as
# above: such a file nobody else can swap for another. Anything else (a
# link, a FIFO, another user's file, which its maker may swap at any time)
# fails, and nothing is left open. A missing file that cannot be made (no
# room in its folder, say) fails with status 2, lock_why saying why (words
# that follow the file's name): that is no other user's doing, and a
# caller that would take it for one names the wrong cause.
open_lock_file() {
  local file=$1 owner made err
  lock_fd="" lock_why=""
  shared_folder "$(dirname -- "$file")" || return 1
  # Made without opening the name: another user can put a FIFO or a link
  # there between a look and an open (and `>` opens a FIFO found there
  # without O_EXCL, even under noclobber, which then never returns). An
  # empty file of this user's is made apart (O_EXCL) and linked in under
  # the name, which fails when anything stands there by then.
  if [ ! -e "$file" ] && [ ! -L "$file" ]; then
    if made=$(mktemp -- "$file.XXXXXXXXXX" 2>&1); then
      chmod -- "$(printf '%o' $((8#666 & ~8#$(umask))))" "$made" 2>/dev/null &&
        err=$(ln -T -- "$made" "$file" 2>&1) || true
      rm -f -- "$made"
    else
      err=$made
    fi
    # (Another process that made it meanwhile made it as well.)
    if [ ! -e "$file" ] && [ ! -L "$file" ]; then
      err=${err%%$'\n'*}
      err=${err##*: }
      lock_why="cannot be made${err:+ (${err})}"
      return 2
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
# when the folder to reserve in is none this user can trust: then nothing
# is reserved). Fails when another process holds the port, or its file is
# none this user can lock safely (the port is then left to others); with
# status 2, reserve_why naming the folder or file and why, when the folder
# or the port's file cannot be made (a full temporary folder): no port is
# reserved then, and that is no other process's doing.
reserve_port() {
  local err rc=0
  reserved_fd="" reserve_why=""
  if [ ! -d "$port_reservations" ] && [ ! -L "$port_reservations" ]; then
    err=$(mkdir -m 1777 -- "$port_reservations" 2>&1) || true
    if [ ! -d "$port_reservations" ] && [ ! -L "$port_reservations" ]; then
      err=${err%%$'\n'*}
      err=${err##*: }
      reserve_why="the folder of port reservations $port_reservations cannot be made${err:+ (${err})}"
      return 2
    fi
  fi
  shared_folder "$port_reservations" || return 0
  open_lock_file "$port_reservations/$1" || rc=$?
  if ((rc == 2)); then
    reserve_why="the reservation file $port_reservations/$1 $lock_why"
    return 2
  fi
  ((rc == 0)) || return 1
  if ! flock -n "$lock_fd"; then
    exec {lock_fd}<&-
    return 1
  fi
  reserved_fd=$lock_fd
}

# The children of pid $1, as PID:START words (START: when the process
# began, in clock ticks since boot, which tells it from any later process
# on its pid), one a line. Both are read from one look at the child's stat
# file. A process that ends between the listing of /proc and the read of
# its stat file is left out, never an error (the callers run in traps,
# under set -e). Each file is read whole and its fields taken after its
# last ") ": a process names itself as it likes ("x) S 1234 ", a line
# break too), and is no child of 1234 for that.
child_entries() {
  local stat line i
  for stat in /proc/[0-9]*/stat; do
    line=""
    { read -r -d '' line <"$stat"; } 2>/dev/null || true
    line=${line##*) }
    [[ $line == [A-Za-z]" $1 "* ]] || continue
    # The start is the 20th field after the command name.
    for ((i = 0; i < 19; i++)); do line=${line#* }; done
    line=${line%% *}
    [[ $line =~ ^[0-9]+$ ]] || continue
    stat=${stat#/proc/}
    echo "${stat%/stat}:$line"
  done
  return 0
}

# The processes below the process of PID:START word $1, as PID:START
# words, one a line, children before their own. The children of a pid
# count only while it is still that process once they have been listed:
# the pid of one that ended may be another process's by then, whose
# children are none of this one's.
descendant_entries() {
  local kids entry
  kids=$(child_entries "${1%%:*}")
  [ "$(proc_entry "${1%%:*}")" = "$1" ] || return 0
  for entry in $kids; do
    echo "$entry"
    descendant_entries "$entry"
  done
  return 0
}

# The PID:START word of the process that runs on pid $1 now (nothing when
# none does; a zombie too has its word).
proc_entry() {
  local line="" i
  [[ $1 =~ ^[1-9][0-9]*$ ]] || return 0
  { read -r -d '' line <"/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$line" ] || return 0
  line=${line##*) }
  for ((i = 0; i < 19; i++)); do line=${line#* }; done
  line=${line%% *}
  [[ $line =~ ^[0-9]+$ ]] || return 0
  echo "$1:$line"
}

# signal_procs SIGNAL PID:START...: sends SIGNAL (a name such as TERM, or
# a number) to each process that is still the one its word names. A pid
# is taken up by another process soon after its own has ended (within
# seconds on a busy machine, and a thread's number is such a pid too), so
# a look at /proc followed by kill(1) can reach a process nobody meant:
# each process is held by a pidfd first, which names that process alone,
# and signalled through it only once /proc shows that very process (the
# pid the pidfd holds, as this /proc numbers it) with the start its word
# names. Where the kernel gives no pidfds, the look comes right before
# kill(2), as close as it gets. Status 1 when any of them was not
# signalled (gone, another process on its pid, not reachable, or a word
# that names no pid), else 0; none named is 0.
signal_procs_perl='
use strict;
use warnings;
use Config;
my ($name, @words) = @ARGV;
my %num;
@num{split " ", $Config{sig_name}} = split " ", $Config{sig_num};
my $sig = $name =~ /^[0-9]+$/ ? $name : $num{$name =~ s/^SIG//r};
defined $sig && $sig > 0 or die qq{signal_procs: no signal "$name"\n};
sub start_of {
  my ($pid) = @_;
  open(my $f, "<", "/proc/$pid/stat") or return undef;
  local $/;
  my $line = <$f>;
  defined $line && $line =~ s/^.*\) //s or return undef;
  my @f = split / /, $line;
  return @f > 19 ? $f[19] : undef;
}
sub pid_of_pidfd {
  my ($fd) = @_;
  open(my $f, "<", "/proc/self/fdinfo/$fd") or return undef;
  while (my $l = <$f>) { return $1 if $l =~ /^Pid:\s*(-?[0-9]+)/ }
  return undef;
}
my $missed = 0;
for my $word (@words) {
  my ($pid, $start) = $word =~ /^([1-9][0-9]*):([0-9]+)$/;
  if (!defined $pid) { $missed = 1; next }
  my $fd = syscall(434, $pid + 0, 0);    # pidfd_open
  if ($fd < 0) {
    my $none = $!{ENOSYS} || $!{EPERM} || $!{EACCES};
    my $s = $none ? start_of($pid) : undef;
    $missed = 1 unless defined $s && $s eq $start && kill($sig, $pid);
    next;
  }
  my $seen = pid_of_pidfd($fd);
  my $s = defined $seen && $seen == $pid ? start_of($pid) : undef;
  my $ok = defined $s && $s eq $start && syscall(424, $fd, $sig + 0, 0, 0) == 0;    # pidfd_send_signal
  if (open(my $h, "<&=", $fd)) { close($h) }
  $missed = 1 unless $ok;
}
exit $missed;
'
signal_procs() {
  local sig=$1
  shift
  (($#)) || return 0
  perl -e "$signal_procs_perl" -- "$sig" "$@"
}

# lock_key FILE: the name by which the kernel lists the locks on FILE
# (/proc/locks, each process's fdinfo), MAJOR:MINOR:INODE, in kernel_key.
lock_key() {
  local dev ino
  kernel_key=""
  { read -r dev ino < <(stat -L -c '%d %i' -- "$1" 2>/dev/null); } || return 1
  [[ $dev =~ ^[0-9]+$ && $ino =~ ^[0-9]+$ ]] || return 1
  printf -v kernel_key '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino"
}

# Whether this shell or a process above it holds a lock (flock) on FILE
# (a run that calls a tool of its folder, with the descriptor).
caller_holds_lock() {
  local key pid line
  lock_key "$1" || return 1
  key=$kernel_key
  pid=$$
  while [[ $pid =~ ^[1-9][0-9]*$ ]] && ((pid > 1)); do
    # (Through xargs, as in proc_fdinfo_grep: one process may hold more
    # descriptors than one command line names.)
    [ -z "$(printf '%s\0' /proc/"$pid"/fdinfo/* |
      { xargs -0 -r grep -ls "^lock:.*FLOCK.* $key " -- 2>/dev/null || true; } | head -n 1)" ] || return 0
    line=""
    { read -r -d '' line <"/proc/$pid/stat"; } 2>/dev/null || true
    line=${line##*) }
    line=${line#* }
    pid=${line%% *}
  done
  return 1
}

# grep WORDS... over every process's fdinfo files. Handed to grep through
# xargs: a busy machine's processes hold a hundred thousand descriptors
# and more, whose names pass the limit of one command line, and a grep
# given them all would not run at all (a look that saw no holder). Files
# that go while it reads are passed over. Status 1 when a grep could not
# run or did not end by itself (no process for it, say): what it printed
# then is no whole answer.
proc_fdinfo_grep() {
  local rc=0
  printf '%s\0' /proc/[0-9]*/fdinfo/* | xargs -0 -r grep -s "$@" -- 2>/dev/null || rc=$?
  # (123: a grep that matched nothing, or met a file gone meanwhile.)
  ((rc == 0 || rc == 123))
}

# The cwd links of the processes whose working folder matches find's
# -lname pattern $1, one a line; through xargs too, for a machine of that
# many processes. (The pattern reaches find as an argument alone.)
proc_cwd_matching() {
  printf '%s\0' /proc/[0-9]*/cwd |
    xargs -0 -r sh -c 'pattern=$0; exec find "$@" -maxdepth 0 -lname "$pattern"' "$1" 2>/dev/null || true
}

# lock_holders FILE: the runs that hold a lock (flock) on FILE, one a
# line, each as the pid of its first process: a lock belongs to the
# descriptor it was taken on, which the processes a run starts share (the
# worker a --role run becomes, a demonstration's launcher, workers and
# tools), and each process shows the locks of its descriptors in its
# fdinfo; a holder whose parent holds one too is of its parent's run, and
# all the holders of an exclusive lock are one run, named by the holder
# that started first (what a run started may outlive its parent). The
# caller's own run (this shell, or the run above it that it was started
# by, with the descriptor) is left out. (The pid that /proc/locks gives
# for a lock is the one that took it, often a flock command that has ended
# since; in a pid namespace of its own such a lock is not listed there.)
# With "own" as $2, only this user's processes are counted: a process of
# another account is no run or start of this user's stack, whatever it
# holds (the lock files of the scripts before could be opened by others).
lock_holders() {
  local key file pid parent line mine="" alone=0 first="" first_start uids word real effective failed=0
  local -a fields
  local -A holds=()
  lock_key "$1" || return 0
  key=$kernel_key
  while IFS= read -r file; do
    [ "$file" != "look failed" ] || { failed=1; continue; }
    pid=${file#/proc/}
    pid=${pid%%/*}
    if [ "${2:-}" = own ]; then
      # Its real and effective uids (none for a process that has ended
      # since: a tool of the caller's, say, that shared its descriptor).
      uids=""
      { while read -r word real effective _; do
        [ "$word" != Uid: ] || { uids="$real $effective"; break; }
      done <"/proc/$pid/status"; } 2>/dev/null || true
      [[ " $uids " == *" $EUID "* ]] || continue
    fi
    # An exclusive lock is held through one descriptor alone: all its
    # holders are of one run.
    [[ $file != *" WRITE "* ]] || alone=1
    holds[$pid]=1
  done < <(proc_fdinfo_grep -H "^lock:.*FLOCK.* $key " || echo "look failed")
  # A look that did not run whole tells no holder, nor that none holds the
  # lock: one holder, "unknown", is told, and a stop or a choice that
  # waits for the holders to go holds back.
  ((!failed)) || { echo unknown; return 0; }
  ((${#holds[@]})) || return 0
  # The parent of process $1 (after the last ") " of its stat: a process
  # names itself as it likes), in `parent`.
  parent_at() {
    parent="" line=""
    { read -r -d '' line <"/proc/$1/stat"; } 2>/dev/null || true
    [ -n "$line" ] || return 0
    line=${line##*) }
    line=${line#* }
    parent=${line%% *}
  }
  # The caller's run: the first process of the holders above this shell.
  pid=$$
  while [[ $pid =~ ^[1-9][0-9]*$ ]] && ((pid > 1)); do
    [ -z "${holds[$pid]:-}" ] || mine=$pid
    parent_at "$pid"
    pid=$parent
  done
  if ((alone)); then
    # One run, the caller's own or named by the holder that started first
    # (also when what it started has outlived its parent, reparented).
    [ -z "$mine" ] || return 0
    for pid in "${!holds[@]}"; do
      line=""
      { read -r -d '' line <"/proc/$pid/stat"; } 2>/dev/null || true
      [ -n "$line" ] || continue
      read -r -a fields <<<"${line##*) }"
      [[ ${fields[19]:-} =~ ^[0-9]+$ ]] || continue
      if [ -z "$first" ] || ((fields[19] < first_start || (fields[19] == first_start && pid < first))); then
        first=$pid first_start=${fields[19]}
      fi
    done
    [ -z "$first" ] || echo "$first"
    return 0
  fi
  # In the order of their pids, by the shell itself (the indices of an
  # indexed array list in that order): a helper that sorts may need a
  # temporary file, and one that fails would leave a run unnamed, and a
  # stop that looks for runs would find none.
  local -a named=()
  for pid in "${!holds[@]}"; do
    parent_at "$pid"
    [ -n "$parent" ] || continue
    [ -z "${holds[$parent]:-}" ] || continue
    [ "$pid" != "$mine" ] || continue
    named[pid]=1
  done
  ((${#named[@]} == 0)) || printf '%s\n' "${!named[@]}"
}

# The locks that other processes look at to tell whether their holder
# still runs (a stack server's, a stack folder's run.lock) are held in two
# forms on one descriptor: a flock, as every lock of these scripts, and an
# open file description lock (fcntl's F_OFD_SETLK) of the same kind. A
# flock can be seen only by taking it, and a look that takes it, for
# however short a moment, turns away whoever takes it in that moment (a
# start beside a `status`); the kernel names a flock by the process that
# took it, and a pid namespace below the machine's first sees neither that
# process (often a flock command that has ended since) nor the lock. An
# open file description lock is asked about (F_OFD_GETLK) without being
# taken, from any pid namespace. Perl (of Debian's essential packages) makes
# the calls; struct flock as 64-bit Linux lays it out.
ofd_lock_perl='
  use Fcntl;
  my ($what, $target, $kind) = @ARGV;
  my $lock = pack("s s x4 q q i x4", $kind eq "shared" ? F_RDLCK : F_WRLCK, SEEK_SET, 0, 0, 0);
  if ($what eq "take") {
    open(my $fd, "+<&=", $target) or exit 2;
    exit(fcntl($fd, 37, $lock) ? 0 : 1);  # F_OFD_SETLK
  }
  # A look opens the file itself: no link followed, no wait on a FIFO, a
  # regular file alone.
  sysopen(my $fd, $target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or exit 1;
  -f $fd or exit 1;
  exit 0 if fcntl($fd, 36, $lock) && unpack("s", $lock) != F_UNLCK;  # F_OFD_GETLK
  # Else any lock the kernel lists on the file, by the name it lists it
  # by (as lock_key makes it).
  my ($dev, $ino) = (stat $fd)[0, 1];
  my $key = sprintf(" %02x:%02x:%d ", ($dev >> 8) & 0xfff, ($dev & 0xff) | (($dev >> 12) & 0xfff00), $ino);
  for my $file ("/proc/locks", glob("/proc/[0-9]*/fdinfo/*")) {
    open(my $in, "<", $file) or next;
    while (<$in>) { exit 0 if index($_, $key) >= 0 && ($file eq "/proc/locks" || /^lock:/) }
  }
  exit 1;
'

# hold_lock FD shared|exclusive: takes both forms of the lock on FD (open
# for reading and writing), without waiting; fails when another holds it.
# A descriptor whose take failed is the caller's to close.
hold_lock() {
  local how=-x
  [ "$2" != shared ] || how=-s
  flock -n "$how" "$1" && perl -e "$ofd_lock_perl" take "$1" "$2"
}

# share_lock FD: the lock hold_lock took exclusive on FD made shared: the
# open file description lock first, so that nobody who takes the flock
# shared once it is finds the other form still exclusive.
share_lock() {
  perl -e "$ofd_lock_perl" take "$1" shared && flock -s "$1"
}

# lock_seen FILE: whether a lock is held on FILE, told without taking one:
# its open file description lock, asked from here, or any lock that the
# kernel lists on it (a flock of a holder from before both forms were
# taken, or of a tool that takes one alone): in /proc/locks, whatever the
# pid it names (another pid namespace's, one that has ended), and in the
# descriptors of the processes seen here. A FILE that is no regular file
# (missing, a link, a FIFO) holds none.
lock_seen() { perl -e "$ofd_lock_perl" look "$1"; }

# Files in a folder of another account's (PostgreSQL's folders, which are
# user postgres's when root runs the stack): that account can put any name
# there at any moment, between a look and an open too: a link to one of
# this user's files, a FIFO (whose open, and a read, wait for good), a
# folder, a file of another user's. So nothing of this user's is written
# there (what goes there is written as that account), and a file there is
# read only through one descriptor that was opened without following a
# link and without waiting (O_NOFOLLOW, O_NONBLOCK), once that descriptor
# shows a regular file of the account expected, within a time limit.

# The user PostgreSQL's files of this user's stacks belong to: postgres for
# root (PostgreSQL refuses to run as root), else this user ("-1" when root
# has no such user: then no file is any stack's).
postgres_files_uid() {
  if ((EUID == 0)); then id -u postgres 2>/dev/null || echo -1; else echo "$EUID"; fi
}

# The reader of owned_read and owned_tail (perl, which Debian always has):
# its arguments FILE UID MOST TAIL. It prints "ok", a line break and the
# text; "missing"; or "no " and why (words that follow the file's name).
owned_reader='
use strict;
use warnings;
use Fcntl qw(O_RDONLY O_NOFOLLOW O_NONBLOCK O_NOCTTY SEEK_SET);
my ($file, $uid, $most, $tail) = @ARGV;
sub who { my $n = getpwuid($_[0]); return defined $n ? "user $n" : "uid $_[0]"; }
my $fh;
unless (sysopen($fh, $file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)) {
  print $!{ENOENT} ? "missing\n" : $!{ELOOP} ? "no is a link\n" : "no cannot be opened ($!)\n";
  exit 0;
}
my @st = stat($fh) or do { print "no cannot be looked at ($!)\n"; exit 0; };
my $kind = -p _ ? "is a FIFO" : -d _ ? "is a folder" : -S _ ? "is a socket" : -f _ ? "" : "is not a regular file";
if ($kind ne "") { print "no $kind\n"; exit 0; }
if ($st[4] != $uid && !($st[4] == $> && $st[3] == 1)) {
  print "no belongs to ", who($st[4]), ($st[4] == $> ? " with $st[3] links" : ""), ", not to ", who($uid), "\n";
  exit 0;
}
my ($text, $got) = ("", 0);
if ($tail ne "") {
  my $from = $st[7] > 65536 ? $st[7] - 65536 : 0;
  sysseek($fh, $from, SEEK_SET) or do { print "no cannot be read ($!)\n"; exit 0; };
  while (($got = sysread($fh, $text, 65536 - length($text), length($text))) && length($text) < 65536) {}
  $text =~ s/^[^\n]*\n// if $from > 0;
  my @lines = split(/\n/, $text, -1);
  pop @lines if @lines && $lines[-1] eq "";
  splice(@lines, 0, @lines - $tail) if @lines > $tail;
  $text = join("", map { "$_\n" } @lines);
  $text =~ tr/\0/?/;
} else {
  while (($got = sysread($fh, $text, $most + 1 - length($text), length($text))) && length($text) <= $most) {}
  if (!defined $got) { print "no cannot be read ($!)\n"; exit 0; }
  if (length($text) > $most) { print "no holds more than $most bytes\n"; exit 0; }
  if ($text =~ /\0/) { print "no holds a NUL byte\n"; exit 0; }
}
print "ok\n", $text;
'
owned_limit=10

# owned_read FILE UID [MOST]: the text of FILE in owned_text (at most MOST
# bytes, 64 KiB unless given), when FILE is a regular file of user UID's
# (or this user's own, with no other link: one this user wrote there
# itself, as the scripts before wrote PostgreSQL's files, which no other
# account can make), read as above; status 0. Status 2 when there is no
# such file, 1 when it is anything else or was not read within owned_limit
# seconds: owned_why says which (words that follow the file's name).
owned_read() { owned_look "$1" "$2" "${3:-65536}" ""; }

# owned_tail FILE UID LINES: the last LINES lines of FILE in owned_text, as
# owned_read reads it (from its last 64 KiB).
owned_tail() { owned_look "$1" "$2" 0 "$3"; }

owned_look() {
  local out first
  owned_text="" owned_why=""
  out=$(timeout -k 1 "$owned_limit" perl -e "$owned_reader" -- "$@" 2>/dev/null; printf .)
  out=${out%.}
  first=${out%%$'\n'*}
  case $first in
    ok)
      owned_text=${out#ok$'\n'}
      return 0 ;;
    missing)
      owned_why="does not exist"
      return 2 ;;
    "no "*)
      owned_why=${first#no }
      return 1 ;;
  esac
  owned_why="could not be read within $owned_limit s"
  return 1
}

# The lock files of a stack folder (stack.lock, the servers' NAME.lock,
# run.lock, role-start.lock, role-uuids/ROLE-N.lock). A lock needs no more
# than a descriptor, and a descriptor outlives any later change of the
# file's mode: an account that opened a lock file while it could (the
# scripts before made them 0644, and a stack folder of root's lets
# PostgreSQL's user pass) can take a lock on it for as long as it likes,
# and hold back every start, stop or run of the stack. So a lock file is
# used only when it is this user's own regular file of mode 0600 that no
# process of another account holds open; any other is made anew (a new
# file of mode 0600, renamed over it), which locks out whoever holds the
# old one. That is done only once no process of this user's holds a lock
# on the old file (a server or a run from before keeps it until it ends:
# it would run beside whoever locks the new one) and every holder of it is
# seen: from the machine's first pid namespace, whose /proc shows every
# process, every lock the kernel lists on it must belong to a process seen
# here. From any other, where the processes outside it are out of sight
# with their locks, a file is made anew only when nobody holds a lock on
# it (taken, to be sure), or when a flock that a process of another
# account holds on it shows that none of the stack's own can (they hold
# each of these files but run.lock with an exclusive flock). Else the old
# file is used as before.
#
# A lock taken on a name may be on a file that was made anew meanwhile
# (its taker opened the old one first): once taken, a lock is checked to
# be on the file its name names now, and is taken again on that file if it
# is not. The judgements and renames, and those checks, are made under one
# more lock, DIR/lock-files.lock (a file this script makes itself, mode
# 0600 from the start, so no other account ever opened it), so that no
# check falls between a judgement and its rename, and no rename follows
# the judgement of a file that another has made anew since.
#
# The stack's PostgreSQL runs as PostgreSQL's user and holds
# DIR/postgres.lock, inherited from its start: its processes (those that
# work in its data folder) count as the stack's own for that file.
stack_lock_perl='
use strict;
use warnings;
use Fcntl qw(:DEFAULT :flock :mode);
my ($what, $stack, @rest) = @ARGV;
my $guard_file = "$stack/lock-files.lock";

sub own_file {
  my @st = @_;
  return @st && S_ISREG($st[2]) && $st[4] == $> && ($st[2] & 07777) == 0600 && $st[3] == 1;
}

# The guard, taken within 10 s (it is held for a moment at a time), or
# exit 3 saying why. One that is not a file of this user'"'"'s alone (only
# this user can put a name in the folder: a link, say) is made again; one
# that another made meanwhile is opened.
my $guard;
sub take_guard {
  for my $try (1 .. 5) {
    if (sysopen($guard, $guard_file, O_RDWR | O_NOFOLLOW | O_NONBLOCK)) {
      my @st = stat($guard);
      last if @st && S_ISREG($st[2]) && $st[4] == $> && ($st[2] & 077) == 0 && $st[3] == 1;
      close($guard);
      unlink($guard_file);
    } elsif ($!{ENOENT}) {
      if (sysopen($guard, $guard_file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
        chmod(0600, $guard);
        last;
      }
    } elsif (lstat($guard_file) && !-d _) {
      unlink($guard_file);
    }
    undef $guard;
  }
  unless ($guard) { print "guard\t$guard_file cannot be made or opened as a file of this user'"'"'s alone\n"; exit 3; }
  for (1 .. 200) {
    return if flock($guard, LOCK_EX | LOCK_NB);
    select(undef, undef, undef, 0.05);
  }
  print "guard\t$guard_file was held for more than 10 s\n";
  exit 3;
}

sub key_of {
  my ($dev, $ino) = @_;
  return sprintf("%02x:%02x:%d", ($dev >> 8) & 0xfff, ($dev & 0xff) | (($dev >> 12) & 0xfff00), $ino);
}

if ($what eq "same") {
  # same FD FILE: whether the lock taken on FD is on the file FILE names.
  my ($fd, $file) = @rest;
  take_guard();
  open(my $held, "<&=", $fd) or exit 1;
  my @a = stat($held);
  my @b = lstat($file);
  exit(@a && @b && S_ISREG($b[2]) && $a[0] == $b[0] && $a[1] == $b[1] ? 0 : 1);
}

# renew [--existing] FILE...: each lock file made, or made anew, as above.
# A line per file: "ok", "kept" (the old file stays in use), "renewed"
# with the processes of other accounts that held it (or held it open),
# or "failed" with why.
my $make_missing = 1;
if (@rest && $rest[0] eq "--existing") { shift @rest; $make_missing = 0; }
my @files = @rest;
take_guard();

my $first_ns = (readlink("/proc/self/ns/pid") // "") eq "pid:[4026531836]";  # the machine'"'"'s first pid namespace
my (%target, %by_ino);
for my $file (@files) {
  my @l = lstat($file);
  my @s = @l && S_ISLNK($l[2]) ? stat($file) : @l;
  $target{$file} = { l => [@l], s => [@s], procs => {}, fdlocks => {} };
  next unless @s;
  $target{$file}{key} = key_of($s[0], $s[1]);
  $by_ino{$s[1]}{$s[0]} = $file;
}

# One look over the descriptors of every process seen here: which of them
# hold one of the files open, and the locks each shows on it.
my %uid_of;
if (%by_ino) {
  opendir(my $proc, "/proc") or die;
  for my $pid (grep { /^[0-9]+$/ } readdir($proc)) {
    opendir(my $fds, "/proc/$pid/fdinfo") or next;
    for my $fd (grep { /^[0-9]+$/ } readdir($fds)) {
      open(my $in, "<", "/proc/$pid/fdinfo/$fd") or next;
      my $text = do { local $/; <$in> } // next;
      # (A kernel that does not tell the inode there is asked through the
      # descriptor itself.)
      my ($ino) = $text =~ /^ino:\s*([0-9]+)$/m;
      next if defined $ino && !$by_ino{$ino};
      my @st = stat("/proc/$pid/fd/$fd") or next;
      next unless $by_ino{$st[1]};
      my $file = $by_ino{$st[1]}{$st[0]} // next;
      my $t = $target{$file};
      my $p = ($t->{procs}{$pid} //= { locks => 0 });
      for my $line ($text =~ /^lock:\s*[0-9]+:\s*(.*)$/mg) {
        my @w = split(" ", $line);
        next unless @w >= 5 && $w[4] eq $t->{key};
        $p->{locks}++;
        $p->{flocks}++ if $w[0] eq "FLOCK";
        $t->{fdlocks}{"$w[0] $w[2] $w[3]"}++;
      }
    }
  }
}
# The locks the kernel lists on each file (those of processes a pid
# namespace below this one hides are listed here too, from the first).
my %listed;
if (%by_ino && open(my $locks, "<", "/proc/locks")) {
  my %by_key = map { ($target{$_}{key} // "") => $_ } @files;
  while (<$locks>) {
    my @w = split(" ");
    next if @w < 6 || $w[1] eq "->";
    my $file = $by_key{$w[5]} // next;
    $listed{$file}{"$w[1] $w[3] $w[4]"}++;
  }
}

sub status_of {
  my $pid = shift;
  return $uid_of{$pid} //= do {
    my ($real, $eff) = (-1, -1);
    if (open(my $st, "<", "/proc/$pid/status")) {
      while (<$st>) { ($real, $eff) = ($1, $2) if /^Uid:\s+([0-9]+)\s+([0-9]+)/ }
    }
    [$real, $eff];
  };
}
sub is_own {
  my ($pid, $file) = @_;
  my ($real, $eff) = @{status_of($pid)};
  return 1 if $real == $> || $eff == $>;
  return $file eq "$stack/postgres.lock" && (readlink("/proc/$pid/cwd") // "") eq "$stack/postgres/data";
}
sub who {
  my $uid = shift;
  my $name = getpwuid($uid);
  return defined $name ? "user $name" : "uid $uid";
}

# A new file of mode 0600 renamed over FILE; "" or why not.
sub make_anew {
  my $file = shift;
  my ($new, $fh);
  for (1 .. 100) {
    $new = sprintf("%s.%06d", $file, int(rand(1000000)));
    last if sysopen($fh, $new, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    undef $fh;
    return "cannot be made anew ($!)" unless $!{EEXIST};
  }
  return "cannot be made anew (no free name beside it)" unless $fh;
  chmod(0600, $fh);
  close($fh);
  return "" if rename($new, $file);
  my $why = -d $file ? "is a folder" : "cannot be made anew ($!)";
  unlink($new);
  return $why;
}

for my $file (@files) {
  my $t = $target{$file};
  # What a renewal cut short left beside the file (it runs under the guard
  # alone, which this holds).
  my ($dirname, $base) = $file =~ m{^(.*)/([^/]+)$};
  if (defined $base && opendir(my $d, $dirname)) {
    for my $left (grep { /^\Q$base\E\.[0-9]{6}$/ } readdir($d)) {
      my @st = lstat("$dirname/$left");
      unlink("$dirname/$left") if own_file(@st) && $st[7] == 0;
    }
  }
  my @l = @{$t->{l}};
  unless (@l) {
    if (!$make_missing) { print "ok\t$file\n"; next; }
    if (sysopen(my $fh, $file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
      chmod(0600, $fh);
      print "ok\t$file\n";
    } else {
      print "failed\t$file\tcannot be made ($!)\n";
    }
    next;
  }
  my (@own_holders, %others, $others_lock, $others_flock);
  for my $pid (sort { $a <=> $b } keys %{$t->{procs}}) {
    my $p = $t->{procs}{$pid};
    if (is_own($pid, $file)) {
      push @own_holders, $pid if $p->{locks};
      next;
    }
    my $uid = status_of($pid)->[1];
    push @{$others{$uid}}, $pid;
    $others_lock = 1 if $p->{locks};
    $others_flock = 1 if $p->{flocks};
  }
  if (own_file(@l) && !%others) { print "ok\t$file\n"; next; }
  # The old file stays in use: a server or a run of this user'"'"'s holds it,
  # or a holder out of sight may (a run, a server of the stack). It is
  # open to this user alone from now on, as far as a mode can close it.
  my $keep = sub {
    chmod(0600, $file) if S_ISREG($l[2]) && $l[4] == $> && ($l[2] & 07777) != 0600;
    print "kept\t$file\n";
  };
  if (@own_holders) { $keep->(); next; }
  my $probe;
  if ($first_ns) {
    my $unseen = 0;
    for my $lock (keys %{$listed{$file} // {}}) {
      $unseen = 1 if $listed{$file}{$lock} > ($t->{fdlocks}{$lock} // 0);
    }
    if ($unseen) { $keep->(); next; }
  } elsif (S_ISREG($l[2]) && !($others_flock && $base ne "run.lock")) {
    # From here no process out of this pid namespace is seen, nor its
    # locks. The stack'"'"'s own hold each of these files (but run.lock,
    # which --role runs share) with an exclusive flock, which a flock seen
    # here of another account'"'"'s excludes; else only a file that nobody
    # holds a lock on is made anew, shown by taking its lock (both forms:
    # a flock, and a look for any lock of fcntl'"'"'s).
    my $free = !$others_lock && sysopen($probe, $file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) && flock($probe, LOCK_EX | LOCK_NB);
    if ($free) {
      my $lock = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0);
      $free = fcntl($probe, 36, $lock) && unpack("s", $lock) == F_UNLCK;  # F_OFD_GETLK
    }
    unless ($free) { $keep->(); next; }
  }
  my $why = make_anew($file);
  close($probe) if $probe;
  if ($why ne "") { print "failed\t$file\t$why\n"; next; }
  my @named;
  for my $uid (sort { $a <=> $b } keys %others) {
    my @pids = @{$others{$uid}};
    push @named, who($uid) . (@pids > 1 ? ", pids " : ", pid ") . join(", ", @pids);
  }
  print "renewed\t$file\t", ($others_lock ? "held" : "open"), "\t", join("; ", @named), "\n";
}
print "end\n";
'

# renew_lock_files [--existing] WHO STACK FILE...: each lock file FILE of
# stack folder STACK made (unless --existing: then only those that exist
# are looked at), or made anew, as above; a holder of another account that
# is locked out is named once, in a line of WHO's (local-stack,
# scripts/run). False, with lock_refusal saying why, when one cannot be:
# a folder in its place, say.
renew_lock_files() {
  local existing="" who stack out what file rest how named
  lock_refusal=""
  if [ "$1" = --existing ]; then existing=--existing; shift; fi
  who=$1 stack=$2
  shift 2
  out=$(timeout -k 1 30 perl -e "$stack_lock_perl" renew "$stack" $existing "$@"; printf .)
  out=${out%.}
  case $out in
    guard$'\t'*) ;;
    *end$'\n') ;;
    *)
      lock_refusal="the lock files of $stack were not looked at within 30 s"
      return 1 ;;
  esac
  while IFS=$'\t' read -r what file rest; do
    case $what in
      renewed)
        IFS=$'\t' read -r how named <<<"$rest"
        [ -z "$named" ] || printf '%s: the lock file %s was %s by another account (%s): it is made anew, this user'"'"'s alone, and that process is locked out of it\n' \
          "$who" "$file" "${how/open/held open}" "$named" >&2 ;;
      guard) lock_refusal=$file$(guard_holders "$stack") ;;
      failed) lock_refusal="the lock file $file $rest" ;;
    esac
  done <<<"$out"
  [ -z "$lock_refusal" ]
}

# Words that name the holders of stack folder $1's lock-files.lock, for
# the line that says it was held too long, or nothing.
guard_holders() {
  local holders
  holders=$(lock_holders "$1/lock-files.lock" | paste -sd ' ' -)
  [ -z "$holders" ] || echo " (by pid ${holders// /, })"
}

# lock_on_name STACK FILE TAKE...: lock file FILE of stack folder STACK
# (renewed, renew_lock_files) opened for reading and writing on a new
# descriptor, locked_fd, and TAKE run with that descriptor as its last
# word, until the lock it takes is on the file that the name names
# (lock_is_named): at most 10 times. Status 1 when TAKE fails (another
# holds the lock; nothing is left open), 2 with lock_refusal saying why
# when the file cannot be opened or the check cannot be made.
lock_on_name() {
  local stack=$1 file=$2 rc tries
  shift 2
  for ((tries = 0; tries < 10; tries++)); do
    { exec {locked_fd}<>"$file"; } 2>/dev/null || {
      lock_refusal="the lock file $file cannot be opened"
      return 2
    }
    if ! "$@" "$locked_fd"; then
      exec {locked_fd}>&-
      return 1
    fi
    rc=0
    lock_is_named "$stack" "$locked_fd" "$file" || rc=$?
    ((rc != 0)) || return 0
    exec {locked_fd}>&-
    ((rc != 2)) || return 2
  done
  lock_refusal="the lock file $file was made anew 10 times while its lock was taken"
  return 2
}

# lock_is_named STACK FD FILE: whether the lock taken on descriptor FD is
# on the file FILE names now (a lock file of stack folder STACK, renewed as
# above). Status 1 when it is not; 2, with lock_refusal saying why, when
# that cannot be told.
lock_is_named() {
  local out rc=0
  lock_refusal=""
  out=$(timeout -k 1 30 perl -e "$stack_lock_perl" same "$1" "$2" "$3") || rc=$?
  ((rc != 0)) || return 0
  if [[ $out == guard$'\t'* ]]; then
    lock_refusal=${out#guard$'\t'}$(guard_holders "$1")
    return 2
  elif ((rc == 124 || rc == 137)); then
    lock_refusal="the lock files of $1 were not looked at within 30 s"
    return 2
  fi
  return 1
}

# Whether /proc is there to read (a chroot may lack it): the scripts know
# processes by what /proc shows of them, and bash reaches what a process
# substitution gives through /dev/fd, a link into /proc. Else proc_refusal
# says what is missing and what to do.
proc_mounted() {
  proc_refusal=""
  if [ ! -r /proc/self/stat ]; then
    proc_refusal="/proc is not mounted here (a chroot without it, say), and the processes and descriptors this script looks at are read there: mount it (mount -t proc proc /proc) and try again"
  elif [ ! -d /dev/fd/ ]; then
    proc_refusal="/dev/fd is missing here (a chroot without it, say), and bash reads what its process substitutions give there: make it (ln -s /proc/self/fd /dev/fd) and try again"
  fi
  [ -z "$proc_refusal" ]
}
