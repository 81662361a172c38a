#!/usr/bin/env bash
# The Windows program as a user gets it: builds it and its installer (scripts/windows-build.sh,
# the libraries taken from the cache when they are there), installs it silently into a fresh Wine
# prefix and, sealed off the network with a wineserver started inside the sealed run (a Wine
# program otherwise uses the sockets of a server started outside), runs it against loopback TLS
# servers (tests/windows/support/tls_hosts.py) under names of a hosts file of the run's own: the
# command line through tidemark.com, the trust path through the prefix's root store, the window
# and the fallback alert under a private X server, then the uninstaller.
#   scripts/windows-app-check.sh     (screenshots: build/windows-app/screenshots)
#
# What Wine cannot stand in for is never asserted: its schtasks is a fake, its PowerShell a stub,
# and its Schannel accepts any certificate (the program's own verdict comes from CryptoAPI).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} != --inside ]]; then
  scripts/deps.sh --windows
  TIDEMARK_WINDOWS_NO_RUN=1 scripts/windows-build.sh
  build=${TIDEMARK_WINDOWS_APP_BUILD:-build/windows-app}
  setup=$(ls "$PWD/$build"/*-Setup-*.exe)
  work=$(mktemp -d "${TMPDIR:-/tmp}/tidemark-app-check-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A Windows tool that puts the test CA into the prefix's root store, as certutil would.
  x86_64-w64-mingw32-gcc-posix -O2 -Wall -Werror -o "$work/add_root.exe" \
    tests/windows/support/add_root.c -lcrypt32
  mkdir -p "$build/screenshots"
  TIDEMARK_SEALED_HOSTS=1 scripts/sealed.sh "$0" --inside "$work" "$setup" "$PWD/$build/screenshots"
  exit
fi

# --- Inside the sealed run --------------------------------------------------------------------
work=$2 setup=$3 shots=$4
[[ ${TIDEMARK_TEST_SEALED:-} == 1 ]] || {
  echo "FAILED: not sealed: the check names its hosts in /etc/hosts, which only a sealed run" \
       "may change (it needs root and network namespaces)"
  exit 1
}
export LC_ALL=C.UTF-8
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
base_overrides="mscoree=;mshtml="
export WINEDLLOVERRIDES=$base_overrides
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  umount "$(readlink -f /etc/hosts)" 2>/dev/null || true
}
trap cleanup EXIT

# The names, each served with its own certificate: a CA of the run's own issues them, but for
# self.test (self-signed), wrong.test (issued for another name) and expired.test (ran out a day
# ago). bücher.test and пример.test come as typed and reach the servers as A-labels.
certs="$work/certs"
mkdir -p "$certs"
idn_arg="bücher.test" idn_file="пример.test"
idn_arg_a=$(python3 -c 'import sys; print(sys.argv[1].encode("idna").decode())' "$idn_arg")
idn_file_a=$(python3 -c 'import sys; print(sys.argv[1].encode("idna").decode())' "$idn_file")
names=(good.test expired.test self.test wrong.test "$idn_arg_a" "$idn_file_a")
stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 30 \
  -subj "/CN=Tidemark Wine Test CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl x509 -in "$certs/ca.pem" -outform DER -out "$certs/ca.der"
leaf() {  # NAME SAN-NAME START END
  local d="$certs/db-$1"
  mkdir -p "$d"
  : >"$d/index.txt"
  openssl rand -hex 8 >"$d/serial"
  cat >"$d/ca.cnf" <<CNF
[ca]
default_ca = this
[this]
database = $d/index.txt
new_certs_dir = $d
serial = $d/serial
default_md = sha256
policy = anything
copy_extensions = none
x509_extensions = ext
[anything]
commonName = supplied
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$2
CNF
  openssl req -new -newkey rsa:2048 -nodes -keyout "$certs/$1.key" -out "$d/csr" \
    -subj "/CN=$2" 2>/dev/null
  openssl ca -batch -config "$d/ca.cnf" -cert "$certs/ca.pem" -keyfile "$certs/ca.key" \
    -in "$d/csr" -startdate "$(stamp "$3")" -enddate "$(stamp "$4")" -out "$d/leaf.pem" \
    2>/dev/null
  # Served with the CA after it, as servers send their chain: a chain that ends in a root the
  # store lacks is "untrusted root" (one whose issuer is nowhere, Wine's chain engine passes).
  openssl x509 -in "$d/leaf.pem" >"$certs/$1.pem"
  cat "$certs/ca.pem" >>"$certs/$1.pem"
}
leaf good.test good.test "-1 day" "+200 days"
leaf expired.test expired.test "-20 days" "-1 day"
leaf wrong.test other.test "-1 day" "+200 days"
leaf "$idn_arg_a" "$idn_arg_a" "-1 day" "+200 days"
leaf "$idn_file_a" "$idn_file_a" "-1 day" "+200 days"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/self.test.key" \
  -out "$certs/self.test.pem" -days 200 -subj "/CN=self.test" \
  -addext subjectAltName=DNS:self.test 2>/dev/null

# The sealed run's hosts file, with these names added (the machine's own is never touched).
cp /etc/hosts "$work/hosts"
echo "127.0.0.1 ${names[*]}" >>"$work/hosts"
mount --bind "$work/hosts" "$(readlink -f /etc/hosts)"

python3 tests/windows/support/tls_hosts.py "$certs" "${names[@]}" 2>"$work/tls_hosts.log" &
pids+=($!)
for _ in $(seq 100); do [[ -e $certs/ports ]] && break; sleep 0.05; done
[[ -e $certs/ports ]] || { cat "$work/tls_hosts.log"; echo "FAILED: the TLS servers"; exit 1; }
declare -A port
while read -r name p; do port[$name]=$p; done <"$certs/ports"

# A private X server from the start: the first Wine program that can show a window fixes the
# display of the whole Wine session (the installer does), so it must be there before any.
# -displayfd: the server picks a free display and writes its number, so no number is fixed.
Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 >"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
  display=$(head -n1 "$work/display" 2>/dev/null || true)
  [[ -n $display ]] && break
  sleep 0.1
done
export DISPLAY=":$display"

mkdir "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot --init >/dev/null 2>&1
unix() { winepath -u "$(wine cmd /c echo "$1" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
programs=$(unix '%LOCALAPPDATA%')/Programs/Tidemark
data=$(unix '%APPDATA%')/Norvane/tidemark

passed=0
failed=0
check() {  # check NAME COMMAND...: the command's status says whether it held
  if "${@:2}"; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1"
  fi
}
# The command line through the console twin, so its exit status is the program's.
out="$work/out" err="$work/err"
tm() { wine "$programs/tidemark.com" "$@" >"$out" 2>"$err"; }
said() { tr -d '\r' <"$out"; }
shown() {  # on failure, what the last command said
  echo "  said: $(said | head -n 20)"
  echo "  stderr: $(tr -d '\r' <"$err" | grep -v '^wine: ' | head -n 20)"
}
json() {  # json PYTHON-EXPRESSION: evaluated with `hosts` (list --json / probe --json) bound
  said | python3 -c "import json, sys; hosts = json.load(sys.stdin); sys.exit(0 if ($1) else 1)"
}
at() { echo "$1:${port[$1]}"; }

installs_silently() {
  wine "$setup" /S >/dev/null 2>&1 || return 1
  [[ -f $programs/tidemark.exe && -f $programs/tidemark.com && -f $programs/Uninstall.exe ]] &&
    ls "$(unix '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/Norvane Tidemark.lnk" >/dev/null
}
check "the installer installs silently, per user, with its Start-menu shortcut" installs_silently

version_runs() {
  tm --version && [[ $(said) =~ ^tidemark\ [0-9] ]] || { shown; return 1; }
  local windowed
  windowed=$(wine "$programs/tidemark.exe" --version 2>/dev/null | tr -d '\r')
  [[ $windowed == "$(said)" ]]
}
help_runs() { tm --help && [[ $(said) == *Usage:* ]] || { shown; return 1; }; }
check "--version, from tidemark.com and tidemark.exe" version_runs
check "--help" help_runs

adds() {
  tm add "$(at good.test)" "$(at expired.test)" "$idn_arg:${port[$idn_arg_a]}" || { shown; return 1; }
}
imports_utf8() {
  local file="$work/хосты.txt"
  printf '%s\n' "$idn_file:${port[$idn_file_a]}" >"$file"
  tm import "$(winepath -w "$file")" || { shown; return 1; }
}
check "add, with a name beyond ASCII as an argument" adds
check "import of a UTF-8 file (its name and its host in Cyrillic)" imports_utf8

checks() {
  # An expired host is no failure of the command itself.
  tm check --no-alert && [[ $(said) == *"Checked 4 host(s)"* ]] || { shown; return 1; }
}
check "check" checks
a_labels_reached_the_servers() {
  grep -qx "$idn_arg_a" "$certs/$idn_arg_a.sni" 2>/dev/null &&
    grep -qx "$idn_file_a" "$certs/$idn_file_a.sni" 2>/dev/null
}
check "the A-labels reached the loopback servers" a_labels_reached_the_servers
lists() {
  tm list --json || { shown; return 1; }
  json "len(hosts) == 4
    and any(h['host'].startswith('$idn_file') or h['host'].startswith('$idn_file_a') for h in hosts)
    and [h['verdict'] for h in hosts if h['host'].startswith('expired.test')] == ['expired']
    and [h['certificate']['trusted'] for h in hosts if h['host'].startswith('good.test')] == [False]" ||
    { shown; return 1; }
  tm list && said | grep -q "$idn_arg" || { shown; return 1; }
}
check "list (UTF-8 out, the expired host expired, good.test not yet trusted)" lists
status_is_critical() {
  tm status
  local status=$?
  [[ $status -eq 2 && $(said) == "TIDEMARK CRITICAL - "*expired.test* ]] || { shown; return 1; }
}
check "status exits 2 for an expired host" status_is_critical
reports() {
  local pdf="$work/report.pdf"
  tm report "$(winepath -w "$pdf")" || { shown; return 1; }
  qpdf --check "$pdf" >/dev/null
}
check "report writes a PDF that qpdf accepts" reports

# The trust path: probe reads nothing of the data folder and exits 2 for a certificate not trusted.
probe() {  # probe NAME: the verdict of the program's own verification
  tm probe --no-registration --json "$(at "$1")"
  local status=$?
  echo "$status"
}
trusted_only_after_the_ca() {
  [[ $(probe good.test) -eq 2 ]] && json "hosts[0]['certificate']['trusted'] is False" ||
    { shown; return 1; }
  wine "$work/add_root.exe" "$(winepath -w "$certs/ca.der")" >/dev/null 2>&1 || return 1
  [[ $(probe good.test) -eq 0 ]] && json "hosts[0]['certificate']['trusted'] is True" ||
    { shown; return 1; }
}
check "a host under the test CA is trusted only once the CA is in the root store" \
  trusted_only_after_the_ca
faults_have_their_verdicts() {
  local name verdict
  for name in self.test wrong.test expired.test; do
    verdict=$(probe "$name")
    [[ $verdict -eq 2 ]] || { echo "  $name: exit $verdict"; shown; return 1; }
    case $name in
      expired.test) json "hosts[0]['verdict'] == 'expired'" ;;
      *) json "hosts[0]['certificate']['trusted'] is False" ;;
    esac || { echo "  $name"; shown; return 1; }
  done
}
check "self-signed, wrong name and expired give their verdicts" faults_have_their_verdicts

# --- The window and the fallback alert --------------------------------------------------------
shot() {  # shot WINDOW NAME: the window's picture, its path printed
  xwd -silent -id "$1" | xwdtopnm 2>/dev/null | pnmtopng >"$shots/$2.png" 2>/dev/null &&
    [[ -s $shots/$2.png ]] && echo "  screenshot: $shots/$2.png"
}
ended() {  # ended PID SECONDS: whether it ended within that time; its status in $ended_status
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      ended_status=0
      wait "$1" || ended_status=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

window_maps_and_closes() {
  wine "$programs/tidemark.exe" >"$work/window.log" 2>&1 &
  local app=$! id
  id=$(timeout 60 xdotool search --sync --onlyvisible --name '^Norvane Tidemark$' | head -n 1)
  [[ -n $id ]] || { kill "$app" 2>/dev/null; cat "$work/window.log"; return 1; }
  sleep 2 # it has painted
  shot "$id" window || { kill "$app"; echo "  no screenshot"; return 1; }
  # No window manager here: keyboard focus is given to the window itself.
  xdotool windowfocus "$id" key alt+F4
  ended "$app" 30 || { kill "$app"; echo "  Alt+F4 did not end it"; return 1; }
  [[ $ended_status -eq 0 ]] || { echo "  exit $ended_status"; return 1; }
}
check "the window maps as \"Norvane Tidemark\" and Alt+F4 ends it with exit 0" window_maps_and_closes

fallback_when_no_toast() {
  # A data folder of its own, where the expired host has never alerted yet.
  local fresh
  fresh=$(winepath -w "$work/fresh-data")
  tm --data "$fresh" add "$(at expired.test)" || { shown; return 1; }
  WINEDLLOVERRIDES="$base_overrides;powershell.exe=d" \
    wine "$programs/tidemark.com" --data "$fresh" check >"$work/fallback.log" 2>&1 &
  local app=$! id
  # The alert's own title: the check's one window.
  id=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tidemark: action needed$' |
    head -n 1)
  [[ -n $id ]] || { kill "$app" 2>/dev/null; cat "$work/fallback.log"; return 1; }
  echo "  fallback window: $(xdotool getwindowname "$id")"
  sleep 2
  shot "$id" fallback-alert || { kill "$app"; echo "  no screenshot"; return 1; }
  xdotool windowfocus "$id" key Return
  ended "$app" 30 || { kill "$app"; echo "  Return did not close it"; return 1; }
  # The alert was shown, by the fallback window: no failure of the check.
  [[ $ended_status -eq 0 ]] || { echo "  exit $ended_status"; cat "$work/fallback.log"; return 1; }
}
check "with PowerShell disabled, an alert comes up as the fallback window; Return closes it" \
  fallback_when_no_toast

uninstalls() {
  [[ -d $data ]] || { echo "  no data folder at $data"; return 1; }
  wine "$programs/Uninstall.exe" /S >/dev/null 2>&1 || return 1
  # The uninstaller runs on from a copy of itself in the temporary folder.
  local i
  for ((i = 0; i < 300 && ${#programs} > 0; i++)); do
    [[ -e $programs ]] || break
    sleep 0.1
  done
  [[ ! -e $programs ]] || { echo "  $programs is still there"; return 1; }
  [[ -d $data ]] && ls "$data" | grep -q .
}
check "the uninstaller removes the program folder and keeps the data folder" uninstalls

# A folder the user chose may hold files of their own: the uninstaller takes only what it laid.
keeps_what_it_did_not_install() {
  local chosen
  chosen=$(unix '%USERPROFILE%')/Chosen
  mkdir -p "$chosen" && echo mine >"$chosen/notes.txt"
  wine "$setup" /S "/D=$(winepath -w "$chosen" 2>/dev/null)" >/dev/null 2>&1 || return 1
  [[ -f $chosen/tidemark.exe ]] || { echo "  nothing installed in $chosen"; return 1; }
  wine "$chosen/Uninstall.exe" /S >/dev/null 2>&1 || return 1
  local i
  for ((i = 0; i < 300; i++)); do
    [[ -e $chosen/Uninstall.exe || -e $chosen/tidemark.exe ]] || break
    sleep 0.1
  done
  [[ ! -e $chosen/tidemark.exe && ! -e $chosen/Qt6Core.dll && ! -e $chosen/platforms ]] ||
    { echo "  the program is still in $chosen"; return 1; }
  [[ $(cat "$chosen/notes.txt" 2>/dev/null) == mine ]] || { echo "  notes.txt is gone"; return 1; }
}
check "installed into a folder of the user's, the uninstaller leaves their own files" \
  keeps_what_it_did_not_install

echo "windows app check: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
