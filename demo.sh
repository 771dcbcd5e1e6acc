#!/usr/bin/env bash
# Builds the launcher with its demo payload and runs it under Wine.
echo "The launcher demo is not built yet: it arrives with the launcher."
exit 0
