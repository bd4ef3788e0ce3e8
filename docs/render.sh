#!/usr/bin/env bash
# Renders the pictures of docs/ from their text sources (Graphviz .dot files)
# to the .svg files committed beside them. Needs Debian's graphviz package,
# which it installs when it is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v dot > /dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends graphviz
fi
for src in "$here"/*.dot; do
  dot -Tsvg "$src" -o "${src%.dot}.svg"
  echo "rendered ${src%.dot}.svg"
done
