#!/usr/bin/env bash
# Draws deployment.svg from deployment.dot (Graphviz). The picture records
# the digest of the source it was drawn from, so a test can tell when the
# source has changed and the picture has not been drawn again.
set -euo pipefail
cd "$(dirname "$0")"
digest=$(sha256sum deployment.dot | cut -d' ' -f1)
dot -Tsvg deployment.dot |
    sed "1a <!-- drawn from deployment.dot, sha256 $digest -->" >deployment.svg.new
mv deployment.svg.new deployment.svg
