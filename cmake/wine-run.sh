#!/bin/sh
# Runs a Windows program of the build under Wine (the emulator of the cross
# build; the caller sets WINEPREFIX and WINEDEBUG).
#   wine-run.sh PROGRAM [ARGUMENT...]
# A test program asked for its list of tests (test discovery) runs with
# Wine's error messages on, kept aside: when it fails, they follow its output
# with Wine's exit code, since its listing alone rarely says why a program
# did not start. Everything else runs under Wine as it is.
case " $* " in
*" --gtest_list_tests "*) ;;
*) exec wine "$@" ;;
esac

said=$(mktemp) || exit 1
WINEDEBUG=fixme-all wine "$@" 2>"$said"
status=$?
if [ "$status" -ne 0 ]; then
  echo "wine exited with $status; what Wine and the program said on stderr:"
  if [ -s "$said" ]; then sed 's/^/  /' "$said"; else echo "  (nothing)"; fi
fi
rm -f "$said"
exit "$status"
