#!/bin/bash
# Self-update of the Plovane agent. The agent writes this file, with its update endpoint filled in,
# and starts it as a transient systemd unit; from then on the script is on its own. It asks the
# update endpoint whether a newer agent exists for this device, downloads it next to the installed
# agent, checks that it reports the expected version, renames it over the installed agent and
# restarts the service. Outcomes go to the system log only.
#
# Nothing touches the installed agent or the service before the final rename, so a failed run
# costs nothing but a retry on the next self-update command.
set -uo pipefail

PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# Byte-wise text handling: bracket ranges and percent-encoding must not depend on the locale.
export LC_ALL=C

readonly UPDATE_ENDPOINT='{{UPGRADE_CHECK_HOST}}'
readonly AGENT_PATH=/opt/plovane/agent/agent
readonly AGENT_DIR=${AGENT_PATH%/*}
# Next to the agent, so that putting it in place is a rename within one file system.
readonly STAGED_AGENT_PATH=$AGENT_DIR/.agent.update.$$
readonly LOCK_FILE=/run/plovane-updater.lock
# https only, on every redirect too: whatever is downloaded ends up running as the agent. No
# globbing: braces and brackets in a URL are the URL's own.
readonly URL_RULES=(--globoff --proto "=https" --proto-redir "=https")
# The most bytes read of each answer. --max-filesize refuses only an answer that announces a
# longer length; one that is chunked or ends with its connection is cut at the limit as it is read.
readonly CHECK_MAX_BYTES=1048576
readonly DOWNLOAD_MAX_BYTES=268435456
readonly CHECK_LIMITS=(--connect-timeout 15 --max-time 60 --max-filesize "$CHECK_MAX_BYTES")
readonly DOWNLOAD_LIMITS=(--connect-timeout 15 --max-time 600 --max-filesize "$DOWNLOAD_MAX_BYTES")
readonly VERSION_PROBE_SECONDS=10
# Longer messages are cut: one argument can't pass 128 KiB, and the system log keeps less.
readonly LOG_MESSAGE_MAX_BYTES=8192

log_message() {
  local message=$2
  ((${#message} <= LOG_MESSAGE_MAX_BYTES)) || message="${message:0:LOG_MESSAGE_MAX_BYTES} [...]"
  logger -p "$1" -t plovane-updater -- "[Plovane Updater] $message"
}
log_info() { log_message user.info "$1"; }
log_error() { log_message user.err "$1"; }

# The text with the query and fragment cut from every URL in it: a download URL may be pre-signed,
# and then its query is a credential.
without_queries() { sed -E 's/(https?:[^"?#[:space:]]*)[?#][^"[:space:]]*/\1/g' <<<"$1"; }

# Prints what the agent executable $1 prints for "version" (at most 64 KiB); fails when it does
# not end within VERSION_PROBE_SECONDS, so that a hung binary cannot hold the updater.
probe_version() {
  timeout --kill-after=2 "$VERSION_PROBE_SECONDS" "$1" version </dev/null 2>/dev/null | head -c 65536
  local status=${PIPESTATUS[0]}
  ((status != 124 && status != 137))
}

first_line_without_space() {
  local first=${1%%$'\n'*}
  printf '%s' "${first//[[:space:]]/}"
}

# Percent-encodes everything but the unreserved characters, for a query value.
percent_encode() {
  local text=$1 encoded="" char i
  for ((i = 0; i < ${#text}; i++)); do
    char=${text:i:1}
    case $char in
      [A-Za-z0-9._~-]) encoded+=$char ;;
      *) printf -v char '%%%02X' "'$char" && encoded+=$char ;;
    esac
  done
  printf '%s' "$encoded"
}

# The field after the first one holding the quoted key $2, when the text $1 is split at every ",",
# ":" and "}", without double quotes and white space. Good for the answer's flat scalar members.
field_after_key() {
  tr '\n' ' ' <<<"$1" |
    awk -F '[,:}]' -v key="\"$2\"" '{ for (i = 1; i < NF; i++) if (index($i, key)) { print $(i + 1); exit } }' |
    tr -d '"[:space:]'
}

# The value of the first JSON string member named $2 in the text $1, its escapes decoded. Fails
# when there is none, or when it holds an escape that no URL needs (control or non-ASCII). One
# pass over the text, whatever its length and its escapes: line ends are blanks between JSON
# tokens, so the text is read as one line.
json_string_member() {
  tr '\n' ' ' <<<"$1" | awk -v key="$2" '
    function hex_digit(h) { return index("0123456789abcdef", tolower(h)) - 1 }
    {
      text = $0; n = length(text); i = 1; after_key = 0
      while (i <= n) {
        c = substr(text, i, 1)
        if (c != "\"") {
          if (c == ":" && after_key == 1) after_key = 2
          else if (c != " " && c != "\t" && c != "\r") after_key = 0
          i++
          continue
        }
        if (after_key == 2) exit print_string(i + 1)
        # A string: from the quote after it, is it the key?
        start = i + 1
        for (i = start; i <= n; i++) {
          c = substr(text, i, 1)
          if (c == "\\") i++
          else if (c == "\"") break
        }
        after_key = i - start == length(key) && substr(text, start, i - start) == key
        i++
      }
      exit 1
    }
    # Prints the string that starts at `from`, decoded, and gives 0; 1 at an escape it refuses or
    # at the end of the text before the closing quote.
    function print_string(from,   i, c, e, run) {
      run = from
      for (i = from; i <= n; i++) {
        c = substr(text, i, 1)
        if (c == "\"") {
          printf "%s", substr(text, run, i - run)
          return 0
        }
        if (c != "\\") continue
        printf "%s", substr(text, run, i - run)
        e = substr(text, i + 1, 1)
        if (e == "\"" || e == "\\" || e == "/") {
          printf "%s", e
          i++
        } else if (e == "u" && substr(text, i + 2, 2) == "00" && substr(text, i + 4, 2) ~ /^[2-7][0-9A-Fa-f]$/) {
          printf "%c", hex_digit(substr(text, i + 4, 1)) * 16 + hex_digit(substr(text, i + 5, 1))
          i += 5
        } else {
          return 1
        }
        run = i + 1
      }
      return 1
    }'
}

trap 'rm -f -- "$STAGED_AGENT_PATH"' EXIT
# Stopping the unit must not leave a half-downloaded file behind either.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if ! exec 9>"$LOCK_FILE"; then
  log_error "Could not open lock file $LOCK_FILE"
  exit 1
fi
if ! flock -n 9; then
  log_info "Another updater already holds the lock. Nothing to do."
  exit 0
fi

log_info "Updater started. Agent path: $AGENT_PATH"
# Staged files of runs that were killed before they could clean up.
rm -f -- "$AGENT_DIR"/.agent.update.*

ARCHITECTURE_DETECTED=$(dpkg --print-architecture 2>/dev/null)
case $ARCHITECTURE_DETECTED in
  amd64) ARCHITECTURE_VAL=amd64 ;;
  aarch64 | arm64) ARCHITECTURE_VAL=arm64 ;;
  armhf) ARCHITECTURE_VAL=armv7 ;;
  *)
    log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
    exit 1
    ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

if [[ ! -f $AGENT_PATH || ! -x $AGENT_PATH ]]; then
  log_error "Agent binary is missing or not executable at $AGENT_PATH"
  exit 1
fi

log_info "Reading current agent version"
current_output=$(probe_version "$AGENT_PATH") || current_output=""
AGENT_VERSION=$(first_line_without_space "$current_output")
if [[ -z $AGENT_VERSION ]]; then
  log_error "Could not determine current agent version"
  exit 1
fi
AGENT_VARIANT=$(awk '/^variant:/ { print $2; exit }' <<<"$current_output" | tr -d '[:space:]')
log_info "Current agent version: $AGENT_VERSION (variant: ${AGENT_VARIANT:-pre-manifest})"

VARIANT_QUERY=""
if [[ -n $AGENT_VARIANT ]]; then
  VARIANT_QUERY="&variant=$(percent_encode "$AGENT_VARIANT")"
fi
# The query holds only what this device tells about itself, so the URL is logged whole.
CHECK_URL="$UPDATE_ENDPOINT/api/agents/upgrade-agent/check"
CHECK_URL+="?currentVersion=$(percent_encode "$AGENT_VERSION")&architecture=$ARCHITECTURE_VAL$VARIANT_QUERY"
log_info "Checking for update using $CHECK_URL"

# An HTTP error status is no failure here: its body is taken as the answer.
response=$(curl -sS "${URL_RULES[@]}" "${CHECK_LIMITS[@]}" "$CHECK_URL" 2>&1 | head -c $((CHECK_MAX_BYTES + 1)))
check_status=$?
if ((${#response} > CHECK_MAX_BYTES)); then
  log_error "Upgrade check request failed: the answer is longer than $CHECK_MAX_BYTES bytes"
  exit 1
fi
if ((check_status != 0)); then
  log_error "Upgrade check request failed: $response"
  exit 1
fi
log_info "Upgrade check response: $(without_queries "$response")"

HAS_LATEST=$(field_after_key "$response" hasLatest)
LATEST_VERSION=$(field_after_key "$response" latestVersion)
DOWNLOAD_URL=$(json_string_member "$response" downloadUrl) || DOWNLOAD_URL=""
parsed="Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION'"
log_info "$parsed, downloadUrl='$(without_queries "$DOWNLOAD_URL")'"

if [[ $HAS_LATEST == true ]]; then
  log_info "Agent is already on the latest version. No update required."
  exit 0
fi
if [[ ! $DOWNLOAD_URL =~ ^https://[!-~]+$ ]]; then
  log_error "An upgrade is required but the update service returned no usable download URL"
  exit 1
fi

log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
log_info "Downloading replacement agent binary to $STAGED_AGENT_PATH"
download_output=$({ curl --fail -sSL "${URL_RULES[@]}" "${DOWNLOAD_LIMITS[@]}" "$DOWNLOAD_URL" |
  head -c $((DOWNLOAD_MAX_BYTES + 1)) >"$STAGED_AGENT_PATH"; } 2>&1)
download_status=$?
if [[ -f $STAGED_AGENT_PATH ]] && (($(wc -c <"$STAGED_AGENT_PATH") > DOWNLOAD_MAX_BYTES)); then
  log_error "Agent binary download failed: the agent binary is longer than $DOWNLOAD_MAX_BYTES bytes"
  exit 1
fi
if ((download_status != 0)); then
  log_error "Agent binary download failed: $(without_queries "$download_output")"
  exit 1
fi

if [[ ! -f $STAGED_AGENT_PATH || ! -s $STAGED_AGENT_PATH ]]; then
  log_error "Downloaded agent binary is missing or empty at $STAGED_AGENT_PATH"
  exit 1
fi
downloaded_size=$(wc -c <"$STAGED_AGENT_PATH")
log_info "Downloaded replacement agent binary. Size: ${downloaded_size//[[:space:]]/} bytes"

if ! chmod +x -- "$STAGED_AGENT_PATH"; then
  log_error "Failed to make the downloaded agent executable"
  exit 1
fi

downloaded_output=$(probe_version "$STAGED_AGENT_PATH") || downloaded_output=""
DOWNLOADED_VERSION=$(first_line_without_space "$downloaded_output")
if [[ -z $DOWNLOADED_VERSION ]]; then
  log_error "Downloaded agent binary failed version check"
  exit 1
fi
if [[ -n $LATEST_VERSION && $DOWNLOADED_VERSION != "$LATEST_VERSION" ]]; then
  log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
  exit 1
fi
log_info "Downloaded agent binary verified as version $DOWNLOADED_VERSION"

# The running agent keeps executing its old, now unlinked, file until the restart.
if ! mv -fT -- "$STAGED_AGENT_PATH" "$AGENT_PATH"; then
  log_error "Failed to replace agent binary. The running agent is untouched."
  exit 1
fi
log_info "Agent binary replaced successfully"

log_info "Restarting plovane service"
if ! service plovane restart >/dev/null 2>&1; then
  log_error "Failed to restart plovane service after replacement"
  exit 1
fi
log_info "Update to $DOWNLOADED_VERSION completed successfully. Plovane service restarted."
exit 0
