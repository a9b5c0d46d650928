#!/usr/bin/env bash
# Runs examples/ansible/update_instruments.yml against this machine (local
# connection) with two simulated instruments, and checks the collected
# history file; then once more with a third instrument whose read-back is
# corrupted, where the play must fail and name it.
#
#   playbook_test.sh PLAYBOOK TIDEWELL_CLI INSTRUMENT_SIM
set -euo pipefail

playbook=$1 cli=$2 sim=$3
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is missing: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewell-ansible-XXXXXX")
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/sim"
export METERIO_SIM_DIR=$work/sim METERIO_TRANSPORTS=sim TIDEWELL_HISTORY=$work/history.sqlite
# Ansible's own files stay in the work folder; no sleep lock is asked for.
export ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=auto_silent
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus

# Starts an instrument and waits for its line "listening on <path>".
plug() {
  local serial=$1; shift
  exec {out}< <(exec "$sim" --dir "$work/sim" --serial "$serial" --flash-out "$work/sim/$serial.flash" \
                 --storage-out "$work/sim/$serial.storage" "$@" </dev/null 2>"$work/sim/$serial.stderr")
  sim_pids+=($!)
  local line
  read -r line <&"$out" || { echo "instrument-sim $serial did not start: $(cat "$work/sim/$serial.stderr")" >&2; exit 1; }
  [[ $line == *"listening on"* ]] || { echo "instrument-sim $serial: $line" >&2; exit 1; }
}

head -c 70000 /dev/urandom >"$work/kx740.firm"
cat >"$work/line.ini" <<INI
[Version]
Maker=KESTRALE
Product=Quillon
Version=200
[Title]
Label=Firmware Update tool
Model=KX740
[TargetNum]
Num=2
[mode]
Type=1
[EndLabel]
Success=Update has completed successfully.
Error=Update has failed.
[DownLoadMode]
QueryMode=0
ResetMode=0
[FirmwareFlashWrite]
address=0x000C0000
writesize=16384
[SourceName]
FileName1=boot.bin
FileName2=$work/kx740.firm
[ExtName]
ext1=bin
ext2=firm
[CheckData]
check1=0
check2=1
INI
printf '[lab_pcs]\nlocalhost ansible_connection=local ansible_python_interpreter=%s\n' "$(command -v python3)" \
  >"$work/inventory.ini"

play() {
  ansible-playbook -i "$work/inventory.ini" "$playbook" \
    -e "tidewell_cli=$cli" -e "tidewell_collected_history=$work/collected.jsonl" \
    -e "{\"tidewell_update_args\": [\"--settings\", \"$work/line.ini\"]}"
}

# Checks the collected file: one finished run per expected serial, each
# with its outcome, from this host.
check_collected() {
  python3 - "$work/collected.jsonl" "$@" <<'PY'
import json, sys
path, expected = sys.argv[1], dict(a.split("=") for a in sys.argv[2:])
runs = [json.loads(line) for line in open(path) if line.strip()]
problems = []
serials = sorted(r["serial"] for r in runs)
if serials != sorted(expected):
    problems.append(f"serials {serials}, expected {sorted(expected)}")
for r in runs:
    if r.get("event") != "run" or r.get("inventory_host") != "localhost" or r.get("front_end") != "command-line":
        problems.append(f"not a command-line run of localhost: {r}")
    outcome = (r.get("result") or {}).get("outcome")
    if r["serial"] in expected and outcome != expected[r["serial"]]:
        problems.append(f"{r['serial']}: outcome {outcome}, expected {expected[r['serial']]}")
if problems:
    sys.exit("collected history: " + "; ".join(problems) + "\n" + open(path).read())
PY
}

plug ANS01
plug ANS02
if ! play >"$work/first.log" 2>&1; then
  cat "$work/first.log" >&2
  echo "FAIL: the play failed with two good instruments" >&2
  exit 1
fi
check_collected ANS01=success ANS02=success

# A third instrument fails its verify: the play fails and names it, and
# the collected file still holds all three. (A history of its own: a play
# begun within the same second as the first one's runs would count them.)
export TIDEWELL_HISTORY=$work/history-2.sqlite
plug ANS03 --corrupt-readback 100
if play >"$work/second.log" 2>&1; then
  cat "$work/second.log" >&2
  echo "FAIL: the play succeeded although ANS03 was not updated" >&2
  exit 1
fi
grep -q "not updated: ANS03 (download-failed" "$work/second.log" || {
  cat "$work/second.log" >&2
  echo "FAIL: the failure does not name ANS03" >&2
  exit 1
}
check_collected ANS01=success ANS02=success ANS03=download-failed
echo "playbook: ok"
