#!/bin/sh
# Fails unless the library's exports are exactly the three functions the
# platform looks up. With an objdump for PE files as the second argument the
# library is the Windows DLL: its exports are read from its export table, and
# it must import system DLLs only (no C++ runtime, libgcc or winpthread DLL:
# it is linked statically).
set -eu
lib=$1
objdump=${2:-}
expected="DestroyObject GetClassNames GetClassObject "
if [ -z "$objdump" ]; then
    actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
else
    table=$("$objdump" -p "$lib")
    actual=$(printf '%s\n' "$table" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        awk '/^\t\[/ {print $NF}' | sort | tr '\n' ' ')
    imports=$(printf '%s\n' "$table" | awk '/DLL Name:/ {print $3}' | sort | tr '\n' ' ')
    system="kernel32.dll msvcrt.dll ws2_32.dll mswsock.dll advapi32.dll bcrypt.dll user32.dll ntdll.dll"
    for dll in $imports; do
        lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
        case " $system " in
        *" $lower "*) ;;
        *)
            echo "imports $dll, not a system DLL (imports: $imports)"
            exit 1
            ;;
        esac
    done
fi
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
fi
