#!/bin/sh
# The packages' programs stripped as Debian strips them: the symbols and the compilers'
# .comment section.
exec strip --remove-section=.comment "$@"
