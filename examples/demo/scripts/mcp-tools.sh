#!/bin/sh
exec python3 -m tools_server
