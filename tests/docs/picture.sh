#!/usr/bin/env bash
# The README's deployment picture is up to date: Graphviz draws its source
# without a complaint, the checked-in SVG was drawn from this very source
# (docs/render.sh records the source's digest in it), and the README shows it.
#   picture.sh <source dir>
set -euo pipefail
docs=$1/docs
complaints=$(dot -Tsvg "$docs/deployment.dot" 2>&1 >/dev/null)
[[ -z $complaints ]] || { echo "dot: $complaints"; exit 1; }
digest=$(sha256sum "$docs/deployment.dot" | cut -d' ' -f1)
if ! grep -q "^<!-- drawn from deployment.dot, sha256 $digest -->$" "$docs/deployment.svg"; then
    echo "docs/deployment.svg was not drawn from the current docs/deployment.dot: run docs/render.sh"
    exit 1
fi
grep -q '(docs/deployment.svg)' "$1/README.md" || { echo "README.md does not show the picture"; exit 1; }
echo "docs/deployment.svg is drawn from docs/deployment.dot ($digest)"
