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
# https only, on every redirect too: whatever is downloaded ends up running as the agent.
readonly HTTPS_ONLY=(--proto "=https" --proto-redir "=https")
readonly CHECK_LIMITS=(--connect-timeout 15 --max-time 60 --max-filesize 1048576)
readonly DOWNLOAD_LIMITS=(--connect-timeout 15 --max-time 600 --max-filesize 268435456)
readonly VERSION_PROBE_SECONDS=10

log_info() { logger -p user.info -t plovane-updater -- "[Plovane Updater] $1"; }
log_error() { logger -p user.err -t plovane-updater -- "[Plovane Updater] $1"; }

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
# when there is none, or when it holds an escape that no URL needs (control or non-ASCII).
json_string_member() {
  local pattern='"'"$2"'"[[:space:]]*:[[:space:]]*"(([^"\]|\\.)*)"'
  [[ $1 =~ $pattern ]] || return 1
  local rest=${BASH_REMATCH[1]} value="" char
  while [[ $rest == *\\* ]]; do
    value+=${rest%%\\*}
    rest=${rest#*\\}
    case $rest in
      [\"\\/]*)
        value+=${rest:0:1}
        rest=${rest:1}
        ;;
      u00[2-7][0-9A-Fa-f]*)
        printf -v char '%b' "\\x${rest:3:2}"
        value+=$char
        rest=${rest:5}
        ;;
      *) return 1 ;;
    esac
  done
  printf '%s' "$value$rest"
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
if ! response=$(curl -sS "${HTTPS_ONLY[@]}" "${CHECK_LIMITS[@]}" "$CHECK_URL" 2>&1); then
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
if ! download_output=$(curl --fail -sSL "${HTTPS_ONLY[@]}" "${DOWNLOAD_LIMITS[@]}" \
  -o "$STAGED_AGENT_PATH" "$DOWNLOAD_URL" 2>&1); then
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
