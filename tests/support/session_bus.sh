#!/bin/sh
# Runs a command on a session bus of its own whose socket lives in $TMPDIR (Debian's session
# configuration puts it in /tmp, where a bus that was killed leaves its socket behind).
#   session_bus.sh COMMAND [ARG...]
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarlo-bus-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cat > "$dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs />
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
</busconfig>
CONF
# Not exec: the folder goes when the command ends.
status=0
dbus-run-session --config-file="$dir/session.conf" -- "$@" || status=$?
exit $status
