#!/bin/sh
# Tools the serving benchmark needs; installed here, not by the project's setup.
set -eu
command -v nginx >/dev/null || apt-get install -y nginx-light
command -v curl >/dev/null || apt-get install -y curl
