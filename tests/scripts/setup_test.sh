#!/usr/bin/env bash
# The apt entries of scripts/setup, against sample apt configurations in a
# scratch directory (never the machine's own): the archive URI it takes from
# the machine's Debian source, the entries and pin it writes, and that a
# second run changes nothing.
#
#     setup_test.sh <path of scripts/setup>
set -uo pipefail

setup=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
check() {  # name expected actual
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    fi
}

# A fresh apt directory with the given debian.sources ($1) and sources.list
# ($2) texts; "-" leaves a file out.
apt_dir() {
    local dir
    dir=$(mktemp -d "$scratch/apt.XXXX")
    mkdir -p "$dir/sources.list.d" "$dir/preferences.d"
    [ "$1" = - ] || printf '%s\n' "$1" > "$dir/sources.list.d/debian.sources"
    [ "$2" = - ] || printf '%s\n' "$2" > "$dir/sources.list"
    echo "$dir"
}

uri_of() {  # debian.sources text, sources.list text
    (M2_APT_DIR=$(apt_dir "$1" "$2") && source "$setup" && debian_uri)
}

# --- the archive URI -------------------------------------------------------

check "deb822: the main stanza, not the security one" "http://mirror.local/debian" "$(uri_of "\
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://mirror.local/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.local/debian-security
Suites: bookworm-security
Components: main" -)"

check "deb822: a security stanza first is passed over" "http://proxy:3142/debian" "$(uri_of "\
Types: deb
URIs: http://proxy:3142/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://proxy:3142/debian
Suites: bookworm
Components: main" -)"

check "deb822: disabled and source-only stanzas are passed over" "https://second/debian" "$(uri_of "\
Types: deb
URIs: http://disabled/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://sources-only/debian
Suites: bookworm

Types: deb-src deb
URIs: https://second/debian
Suites: bookworm" -)"

check "deb822: field names in any case, the first of several URIs" "http://a/debian" "$(uri_of "\
types: deb
uris: http://a/debian http://b/debian
suites: bookworm" -)"

check "deb822: a mirror list is kept as it is" "mirror+file:///etc/apt/mirrors/debian.list" "$(uri_of "\
Types: deb
URIs: mirror+file:///etc/apt/mirrors/debian.list
Suites: bookworm bookworm-updates bookworm-backports
Components: main" -)"

check "deb822 wins over sources.list" "http://from-deb822/debian" "$(uri_of "\
Types: deb
URIs: http://from-deb822/debian
Suites: bookworm" "deb http://from-list/debian bookworm main")"

check "sources.list: options, comments and security lines" "http://mirror.example/debian" "$(uri_of - "\
# deb http://commented/debian bookworm main
deb-src http://sources-only/debian bookworm main
deb http://security.debian.org/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main
deb http://later/debian bookworm-updates main")"

check "sources.list: a CD is passed over" "http://after-cd/debian" "$(uri_of - "\
deb cdrom:[Debian GNU/Linux 12.11.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb http://after-cd/debian bookworm main")"

check "sources.list when debian.sources has no usable entry" "http://old-style/debian" "$(uri_of "\
Types: deb
URIs: http://only-security/debian-security
Suites: bookworm-security" "deb http://old-style/debian bookworm main")"

check "no source at all: the fixed archive" "http://deb.debian.org/debian" "$(uri_of - -)"
check "empty files: the fixed archive" "http://deb.debian.org/debian" "$(uri_of "" "")"

# --- the entries written ---------------------------------------------------

dir=$(apt_dir "\
Types: deb
URIs: http://mirror.local/debian
Suites: bookworm" -)
(M2_APT_DIR=$dir && source "$setup" && apt_config check)
check "a new machine needs entries" 0 $?
check "checking writes nothing" "" "$(ls "$dir/preferences.d" "$dir/sources.list.d" | grep m2-)"
(M2_APT_DIR=$dir && source "$setup" && apt_config)
check "writing reports a change" 0 $?
check "trixie at the machine's URI" "URIs: http://mirror.local/debian|Suites: trixie" \
    "$(grep -E '^(URIs|Suites):' "$dir/sources.list.d/m2-trixie.sources" | paste -sd'|')"
check "bookworm-backports at the machine's URI" "URIs: http://mirror.local/debian|Suites: bookworm-backports" \
    "$(grep -E '^(URIs|Suites):' "$dir/sources.list.d/m2-bookworm-backports.sources" | paste -sd'|')"
check "trixie pinned below installed packages" "Pin: release n=trixie|Pin-Priority: 50" \
    "$(grep -E '^Pin' "$dir/preferences.d/m2-trixie" | paste -sd'|')"
before=$(cd "$dir" && find . -type f -exec md5sum {} + | sort)
(M2_APT_DIR=$dir && source "$setup" && apt_config check)
check "a second run finds nothing to do" 1 $?
(M2_APT_DIR=$dir && source "$setup" && apt_config)
check "a second run changes nothing" 1 $?
check "a second run leaves every file as it was" "$before" "$(cd "$dir" && find . -type f -exec md5sum {} + | sort)"

printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' > "$dir/preferences.d/m2-trixie"
sed -i 's|mirror.local|moved.local|' "$dir/sources.list.d/debian.sources"
(M2_APT_DIR=$dir && source "$setup" && apt_config)
check "an old pin or a moved mirror is a change" 0 $?
check "an old pin is rewritten" "Pin-Priority: 50" "$(grep '^Pin-Priority' "$dir/preferences.d/m2-trixie")"
check "the entries follow the mirror" "URIs: http://moved.local/debian" \
    "$(grep '^URIs' "$dir/sources.list.d/m2-trixie.sources")"

dir=$(apt_dir - "deb http://mirror.local/debian bookworm main
deb http://mirror.local/debian bookworm-backports main")
(M2_APT_DIR=$dir && source "$setup" && apt_config)
check "the machine's own bookworm-backports is used" "" "$(ls "$dir/sources.list.d" | grep backports)"

# --- what it prints ----------------------------------------------------------

dir=$(apt_dir "\
Types: deb
URIs: http://mirror.local/debian
Suites: bookworm" -)
check "one line per source written" \
    "setup: apt source Debian 13 (trixie, pinned at 50) at http://mirror.local/debian: $dir/sources.list.d/m2-trixie.sources, $dir/preferences.d/m2-trixie|setup: apt source bookworm-backports at http://mirror.local/debian: $dir/sources.list.d/m2-bookworm-backports.sources" \
    "$(M2_APT_DIR=$dir && source "$setup" && apt_config | paste -sd'|')"
check "nothing printed when nothing is written" "" "$(M2_APT_DIR=$dir && source "$setup" && apt_config)"
check "nothing printed by a check" "" "$(M2_APT_DIR=$(apt_dir - -) && source "$setup" && apt_config check)"

# A command run quietly shows nothing when it succeeds, everything it printed
# (on standard error, after a heading) when it fails, and keeps its status.
quiet_out=$( (source "$setup" && quietly "a step" sh -c 'echo progress; echo more >&2') 2>&1)
check "a quiet success prints nothing" "" "$quiet_out"
quiet_err=$( (source "$setup" && quietly "a step" sh -c 'echo progress; echo broken >&2; exit 7') 2>&1 >/dev/null)
check "a quiet failure prints its output on stderr" "setup: a step failed (status 7):|progress|broken" \
    "$(printf '%s\n' "$quiet_err" | paste -sd'|')"
(source "$setup" && quietly "a step" sh -c 'exit 7') 2>/dev/null
check "a quiet failure keeps its status" 7 $?

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
