#!/usr/bin/env bash
# Builds the application, installs it into an application directory outside the build
# tree (default ~/hotami-crawler; its data/ and config.yaml are never touched by a
# rebuild) and starts the server on 127.0.0.1:8765.
set -euo pipefail
cd "$(dirname "$0")/.."
HOTAMI_HOME=${HOTAMI_HOME:-$HOME/hotami-crawler}
HOTAMI_TESTS_BUILD=${HOTAMI_TESTS_BUILD:-OFF}
CMAKE_ARGS="-DHOTAMI_TESTS=$HOTAMI_TESTS_BUILD ${CMAKE_ARGS:-}" BUILD_DIR=${BUILD_DIR:-build-app} scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-app}
mkdir -p "$HOTAMI_HOME"
# Replace the program and its resources only; data/, config.yaml and assets/ stay.
install -m 0755 "$BUILD_DIR"/app-dir/hotami-server "$BUILD_DIR"/app-dir/hotami-crawler "$HOTAMI_HOME"/
rm -rf "$HOTAMI_HOME/app.new" && cp -r "$BUILD_DIR/app-dir/app" "$HOTAMI_HOME/app.new"
rm -rf "$HOTAMI_HOME/app" && mv "$HOTAMI_HOME/app.new" "$HOTAMI_HOME/app"
echo "ほたみ画像収集クローラー: http://127.0.0.1:8765/  (application directory: $HOTAMI_HOME)"
exec "$HOTAMI_HOME/${HOTAMI_ENTRY:-hotami-server}"
