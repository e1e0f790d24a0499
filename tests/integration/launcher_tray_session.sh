#!/bin/bash
# Runs the launcher inside a virtual display and a private session bus (the caller wraps
# this in xvfb-run and dbus-run-session), then uses the tray menu the way a panel does:
# through the menu the icon exports on the bus. Prints what it saw, one fact per line.
# Usage: launcher_tray_session.sh <launcher> <edge recorder calls file>
set -u
launcher=$1
edge_calls=$2
export NO_AT_BRIDGE=1  # no accessibility bus to start

"$launcher" > /dev/null 2>&1 &
pid=$!

bus() { dbus-send --session --reply-timeout=3000 --print-reply "$@" 2>/dev/null; }
item=/org/ayatana/NotificationItem/image_crawler
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# The launcher's connection: the bus name owned by its process, once its menu answers.
name=
for _ in $(seq 1 500); do
  for candidate in $(bus --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames | grep -o '":[0-9.]*"' | tr -d '"'); do
    owner=$(bus --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetConnectionUnixProcessID "string:$candidate" |
      awk '/uint32/ {print $2}')
    if [ "$owner" = "$pid" ] && bus --dest="$candidate" "$item/Menu" com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string: > /dev/null; then
      name=$candidate
    fi
  done
  [ -n "$name" ] && break
  sleep 0.02
done
if [ -z "$name" ]; then
  echo "no tray menu on the bus"
  kill -KILL "$pid"
  exit 1
fi

# "id label" per menu item, in menu order.
menu=$(bus --dest="$name" "$item/Menu" com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string: |
  awk '/int32 [0-9]+$/ {id=$2} prev ~ /"label"/ && /variant/ {sub(/.*string "/, ""); sub(/"$/, ""); print id, $0} {prev=$0}')
echo "$menu" | awk '{print "item " $2}'
props=$(bus --dest="$name" "$item" org.freedesktop.DBus.Properties.GetAll string:org.kde.StatusNotifierItem)
for key in Id Title Status; do
  echo "$key $(echo "$props" | grep -A1 "\"$key\"" | tail -1 | sed 's/.*string "//; s/"$//')"
done

click() { bus --dest="$name" "$item/Menu" com.canonical.dbusmenu.Event "int32:$1" string:clicked variant:int32:0 uint32:0 > /dev/null; }
open_id=$(echo "$menu" | awk '$2 == "開く" {print $1}')
quit_id=$(echo "$menu" | awk '$2 == "終了" {print $1}')

click "$open_id"
for _ in $(seq 1 500); do
  [ "$(grep -c -- '^---$' "$edge_calls" 2>/dev/null)" = 2 ] && break
  sleep 0.02
done
echo "edge calls $(grep -c -- '^---$' "$edge_calls" 2>/dev/null)"

asked=$(now_ms)
click "$quit_id"
wait "$pid"
status=$?
echo "exit $status"
echo "quit ms $(( $(now_ms) - asked ))"
