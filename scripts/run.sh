#!/usr/bin/env bash
# Installs what is missing, builds, and runs mcp-ai-tovik with the given
# arguments (without any: the MCP server on standard input/output).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
scripts/build.sh >&2
exec build/mcp-ai-tovik "$@"
